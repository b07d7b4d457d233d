// The stored halves of speech timing: the text-policy cache (refreshed
// through a fake fetch) and the timing residuals, on real SQLite files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/sqlite.h"
#include "base/time_text.h"
#include "server/db.h"
#include "server/text_policy_cache.h"
#include "server/timing_residuals.h"
#include "support.h"
#include "temp_db.h"

namespace {

using nlohmann::json;

// The binary's one temporary engine database, named in the environment
// before the first test: pointing the variable elsewhere later would leave
// the children of other tests on a different file. Tests clear their tables.
[[maybe_unused]] const bool speech_timing_temp_db = server_tests::use_temp_db();

// Creates the tables if they are not there yet. The fixtures call this before their DELETE
// statements, which would fail on a database without a schema.
void use_temp_engine_db() {
  auto db = server::get_db();
  server::init_db(db);
}

// The pattern takes the word, an optional comma and one optional space after it, and a null
// replacement removes the match. "um, hello" therefore becomes "hello".
json um_rule() {
  return {{"id", "um"}, {"kind", "regex"},     {"pattern", "\\bum,? ?"}, {"replacement", nullptr},
          {"severity", "block"}, {"scope", {"speech"}}};
}

class TextPolicyCache : public ::testing::Test {
 protected:
  void SetUp() override {
    use_temp_engine_db();
    server::get_db().execute("DELETE FROM text_policy_cache");
  }
  // A cached row left behind, unreadable above all, fails every later save of
  // narration in this process.
  void TearDown() override { server::get_db().execute("DELETE FROM text_policy_cache"); }
  // Reads the table directly rather than through the cache functions, so the checks see what was
  // stored. The result is empty when there is no row.
  std::optional<base::Row> row() { return server::get_db().query_one("SELECT * FROM text_policy_cache"); }
};

TEST_F(TextPolicyCache, RefreshWritesTheRowAndKeepsItWhenTheFetchFails) {
  EXPECT_FALSE(server::policy_available());
  EXPECT_EQ(server::load_cached_text_policy(), std::nullopt);
  EXPECT_EQ(server::apply_text_policy("um, hello").text, "um, hello");  // advisory without a row
  EXPECT_TRUE(server::scan_text_policy("um, hello").empty());

  json policy = {{"version", "v1"}, {"rules", {um_rule()}}};
  int calls = 0;
  // The comma expression counts the call and then returns the policy, so the test can tell that
  // one refresh fetches once.
  auto fetched = server::refresh_text_policy_cache([&]() -> std::optional<json> { return ++calls, policy; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fetched, policy);
  auto stored = row();
  ASSERT_TRUE(stored);
  // The row has the fixed id 1, which lets a later refresh replace it instead of adding a second
  // one.
  EXPECT_EQ(stored->integer("id"), 1);
  EXPECT_EQ(stored->text("version"), "v1");
  // The rules alone are stored as JSON text; the version has a column of its own.
  EXPECT_EQ(stored->text("rules_json"), base::dumps(policy["rules"]));
  // A missing timestamp becomes an empty text, which should not parse, so both a null and a
  // malformed time fail here.
  EXPECT_TRUE(base::parse_iso(stored->text("fetched_at").value_or("")));
  EXPECT_TRUE(server::policy_available());
  EXPECT_EQ(server::load_cached_text_policy(), policy["rules"]);

  // The cached rules are applied when none are given, read afresh each time.
  auto cleaned = server::apply_text_policy("um, hello um");
  // The first match is "um, " at 0 and the second is "um" at 10. The space before the second one
  // is not part of the pattern, so "hello " keeps it.
  EXPECT_EQ(cleaned.text, "hello ");
  ASSERT_EQ(cleaned.fixes.size(), 2u);
  // The offset counts in the text as it was given. In the cleaned text the same place would be 6,
  // because four characters were removed before it.
  EXPECT_EQ(cleaned.fixes[1].offset, 10);
  EXPECT_EQ(server::scan_text_policy("so um").size(), 1u);
  // An explicit empty rule list differs from passing none: it replaces the cached rules, so the
  // text stays as it is.
  json none = json::array();
  EXPECT_EQ(server::apply_text_policy("um, hello", "speech", &none).text, "um, hello");

  // Failed fetches leave the row as it was.
  const std::optional<json> failures[] = {std::nullopt, json{{"version", "v2"}}, json{{"version", "v2"}, {"rules", "x"}},
                                          json::array()};
  // The four answers are no reply at all, an object without rules, rules that are not a list, and
  // a list where an object is expected. The last good row has to survive each of them.
  for (const auto& answer : failures) {
    EXPECT_EQ(server::refresh_text_policy_cache([&] { return answer; }), std::nullopt);
    EXPECT_EQ(row()->text("version"), "v1");
  }

  // A later successful refresh replaces it.
  server::refresh_text_policy_cache([] { return json{{"version", "v2"}, {"rules", json::array()}}; });
  // An empty rule list is a valid policy. It replaces the row and still counts as available,
  // unlike having no row.
  EXPECT_EQ(row()->text("version"), "v2");
  EXPECT_TRUE(server::policy_available());
  EXPECT_EQ(server::apply_text_policy("um, hello").text, "um, hello");  // an empty rule set changes nothing
  EXPECT_EQ(server::get_db().query_one("SELECT COUNT(*) AS n FROM text_policy_cache")->integer("n"), 1);
}

TEST_F(TextPolicyCache, StoredRulesThatAreNotJsonAreAnError) {
  // The row is inserted by hand, because the refresh writes its rules as serialised JSON.
  // Availability asks just whether a row exists, so it stays true while loading the rules throws.
  server::get_db().execute(
      "INSERT INTO text_policy_cache (id, version, rules_json, fetched_at) VALUES (1, 'v', '[{oops', 't')");
  EXPECT_TRUE(server::policy_available());
  EXPECT_THROW(server::load_cached_text_policy(), server::timing::TextPolicyError);
  EXPECT_THROW(server::apply_text_policy("text"), server::timing::TextPolicyError);
  EXPECT_EQ(server::apply_text_policy("").text, "");  // an empty text reads nothing
}

TEST_F(TextPolicyCache, AGivenConnectionIsUsedAndLeftOpen) {
  // The folder is declared before the connection, so the connection is destroyed first and the
  // database file is closed before its folder goes away.
  e2e::TempDir other;
  auto db = base::Connection::open(other.path() / "other.db");  // no schema yet: the refresh makes it
  server::refresh_text_policy_cache([] { return json{{"version", 7}, {"rules", {um_rule()}}}; }, &db);
  // The version arrived as the number 7 and is kept as text.
  EXPECT_EQ(db.query_one("SELECT version FROM text_policy_cache")->text("version"), "7");
  EXPECT_TRUE(server::policy_available(&db));
  EXPECT_EQ(server::apply_text_policy("um, yes", "speech", nullptr, &db).text, "yes");
  EXPECT_FALSE(server::policy_available());  // the engine database was not touched
}

class TimingResiduals : public ::testing::Test {
 protected:
  // Residuals refer to a project by foreign key, so both projects must exist first. Their rows may
  // remain from an earlier test on the same database, which is why the insert ignores duplicates.
  void SetUp() override {
    use_temp_engine_db();
    auto db = server::get_db();
    db.execute("DELETE FROM timing_residuals");
    for (const char* id : {"p1", "p2"})
      db.execute("INSERT OR IGNORE INTO projects (id, name, created_at) VALUES (?, ?, ?)", {id, id, base::iso_utc()});
  }
};

TEST_F(TimingResiduals, RecordingTheSameClipAgainReplacesIt) {
  server::record_residual("p1", "r1", "vo1", "voiceover", "nova", 10, 1.0, 4.0, 5.0);
  auto first = server::list_residuals();
  // Same project, render and node as before, but other values elsewhere. The missing voice and
  // speed must overwrite "nova" and 1.0 with null instead of leaving the old values.
  server::record_residual("p1", "r1", "vo1", "talking_head_pip", std::nullopt, 12, std::nullopt, 10.0, 11.0);
  auto rows = server::list_residuals();
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.kind, "talking_head_pip");
  EXPECT_EQ(r.voice_id, std::nullopt);
  EXPECT_EQ(r.word_count, 12);
  EXPECT_EQ(r.speed, std::nullopt);
  // The error is measured minus estimated, 11.0 - 10.0, so a positive value means the speech ran
  // longer than expected.
  EXPECT_EQ(r.error_seconds, 1.0);
  // Both calls may fall on the same clock reading, so the new time is required to be not older
  // rather than strictly newer.
  EXPECT_GE(r.created_at, first[0].created_at);
  EXPECT_TRUE(base::parse_iso(r.created_at));
  json listed = base::dump(r);
  EXPECT_EQ(listed["error_seconds"], 1.0);
  EXPECT_EQ(listed.size(), 11u);

  // A project without a row is refused by its foreign key.
  EXPECT_THROW(server::record_residual("nope", "r1", "vo1", "voiceover", "nova", 1, 1.0, 1.0, 1.0), base::SqliteError);
}

TEST_F(TimingResiduals, ListingFiltersAndOrders) {
  server::record_residual("p1", "r1", "a", "voiceover", "nova", 3, 1.0, 1.0, 1.5);
  server::record_residual("p1", "r1", "b", "voiceover", "echo", 3, 1.0, 1.0, 1.5);
  server::record_residual("p2", "r1", "c", "voiceover", "nova", 3, 1.0, 1.0, 1.5);
  server::record_residual("p2", "r2", "d", "voiceover", std::nullopt, 3, 1.0, 1.0, 1.5);
  auto node_ids = [](const std::vector<server::TimingResidual>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.node_id);
    return out;
  };
  using Ids = std::vector<std::string>;
  // The newest row comes first. The filter fields below are voice, project and limit in that
  // order, and an empty one does not restrict the result.
  EXPECT_EQ(node_ids(server::list_residuals()), (Ids{"d", "c", "b", "a"}));
  EXPECT_EQ(node_ids(server::list_residuals({"nova", std::nullopt})), (Ids{"c", "a"}));
  EXPECT_EQ(node_ids(server::list_residuals({std::nullopt, "p1"})), (Ids{"b", "a"}));
  EXPECT_EQ(node_ids(server::list_residuals({"nova", "p2"})), (Ids{"c"}));
  EXPECT_EQ(node_ids(server::list_residuals({std::nullopt, std::nullopt, 2})), (Ids{"d", "c"}));

  // Without a limit, the 500 newest rows.
  auto db = server::get_db();
  // One transaction means one commit for the 510 rows. Their times lie in the year 2000, behind
  // the four rows above, and the fraction starts at 100000 so that it keeps six digits and text
  // order equals number order.
  base::with_tx(db, base::TxMode::immediate, [](base::Connection& c) {
    for (int i = 0; i < 510; ++i)
      c.execute(
          "INSERT INTO timing_residuals (project_id, render_id, node_id, kind, word_count, estimated_seconds, "
          "measured_seconds, created_at) VALUES ('p1', 'bulk', ?, 'voiceover', 1, 1.0, 1.0, ?)",
          {"n" + std::to_string(i), "2000-01-01T00:00:00." + std::to_string(100000 + i) + "+00:00"});
  });
  auto rows = server::list_residuals();
  ASSERT_EQ(rows.size(), 500u);
  // The four recorded rows come first, which leaves room for 496 bulk rows. Those run from n509
  // down to n14, because 509 - 495 = 14.
  EXPECT_EQ(rows[0].node_id, "d");
  EXPECT_EQ(rows[499].node_id, "n14");
}

TEST_F(TimingResiduals, SummaryPerVoice) {
  server::record_residual("p1", "r1", "a", "voiceover", "nova", 10, 1.0, 10.0, 12.0);   // +2
  server::record_residual("p1", "r1", "b", "voiceover", "nova", 20, 1.0, 10.0, 8.0);    // -2
  server::record_residual("p1", "r1", "c", "voiceover", "nova", 99, 1.0, 1.0, 0.0);     // -1, not measured
  server::record_residual("p1", "r1", "d", "voiceover", "mute", 5, 1.0, 2.0, 0.0);      // only unmeasured rows
  server::record_residual("p1", "r1", "e", "voiceover", std::nullopt, 5, 1.0, 2.0, 3.0);  // listed, not summarised
  server::record_residual("p2", "r1", "f", "voiceover", "nova", 4, 1.0, 1.0, 2.0);

  auto all = server::summarize_residuals();
  // Five of the six rows have a voice, and they fall under two names; the row without one gets no
  // entry.
  ASSERT_EQ(all.size(), 2u);
  const auto& nova = all.at("nova");
  // Without a project the rows of p1 and p2 are joined: a, b, c and f. The signed errors cancel
  // out to 0, while the absolute ones average 6 / 4 = 1.5.
  EXPECT_EQ(nova.samples, 4);
  EXPECT_DOUBLE_EQ(nova.mean_signed_error, (2 - 2 - 1 + 1) / 4.0);
  EXPECT_DOUBLE_EQ(nova.mean_absolute_error, (2 + 2 + 1 + 1) / 4.0);
  // Row c has no measured length, so its 99 words stay out of the rate although its error counts
  // in the means above. That leaves 34 words over 22 seconds.
  EXPECT_DOUBLE_EQ(*nova.observed_words_per_second, (10 + 20 + 4) / (12.0 + 8.0 + 2.0));
  const auto& mute = all.at("mute");
  EXPECT_EQ(mute.samples, 1);
  // With no measured seconds there is nothing to divide by, so the rate is unset instead of zero
  // or infinite.
  EXPECT_EQ(mute.observed_words_per_second, std::nullopt);
  EXPECT_EQ(base::dump(mute), (json{{"samples", 1}, {"mean_signed_error", -2.0}, {"mean_absolute_error", 2.0},
                                    {"observed_words_per_second", nullptr}}));

  auto p2 = server::summarize_residuals("p2");
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(p2.at("nova").samples, 1);
  EXPECT_EQ(server::list_residuals().size(), 6u);
}

}  // namespace
