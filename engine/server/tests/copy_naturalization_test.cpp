// Copy naturalisation and evaluation: the style findings, the candidate
// gate, the ranking, the revision store with its review state, and the
// evaluation baseline. The batch call is a local function here; the routes'
// tests meet the assistant-engine stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine_data.h"
#include "server/copy_evaluation.h"
#include "server/copy_naturalization.h"
#include "server/db.h"

namespace {

namespace cn = server::copy_naturalization;
namespace ce = server::copy_evaluation;
using nlohmann::json;
using nlohmann::ordered_json;

// Keeps order and duplicates, so comparing against a list of codes also checks the sequence of
// findings and how often each one is reported.
std::vector<std::string> codes(const std::vector<cn::Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f["code"].get<std::string>());
  return out;
}

TEST(CopyStyle, FindingsByWholeWordsAndTheirOrder) {
  // The long dashes and the double hyphen share one code, while the hyphen in "well-made" passes.
  // Three dots are a finding but the single ellipsis character isn't. Words match whole and in
  // either case, so "Seamless" is caught and "seamlessly" isn't, and the straight apostrophe in
  // "today's" matters.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"Fast \xE2\x80\x94 really fast.", {"em_dash"}},
      {"Fast \xE2\x80\x93 really fast.", {"em_dash"}},
      {"Fast \xE2\x80\x95 really fast.", {"em_dash"}},
      {"Fast -- really fast.", {"em_dash"}},
      {"A well-made tool.", {}},
      {"Wait... what.", {"ellipsis"}},
      {"Wait\xE2\x80\xA6 what.", {}},
      {"Seamless edits.", {"generic_marketing_language"}},
      {"It works seamlessly.", {}},
      {"A Game Changing launch.", {"generic_marketing_language"}},
      {"A game-changing launch.", {"generic_marketing_language"}},
      {"In today's world, video wins.", {"generic_marketing_language"}},
      {"In today\xE2\x80\x99s world, video wins.", {}},
      {"A transformation, unlocked.", {}},
      {"It's not just fast,\nit's also BUT cheap.", {"not_just_but"}},
      {"But it is not just fast.", {}},
      {"It helps you cut.", {"vague_product_language"}},
      {"A helpful cut.", {}},
      // Every rule at once, each reported once, in table order.
      {"Help -- seamless... not just x but y. Robust — unlock!", {"em_dash", "ellipsis",
        "generic_marketing_language", "not_just_but", "vague_product_language"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(codes(cn::style_findings(text)), expected) << text;
  const auto one = cn::style_findings("Seamless.");
  ASSERT_EQ(one.size(), 1u);
  // Comparing the dumped text also fixes the key order, which comparing single fields would miss.
  EXPECT_EQ(one[0].dump(), R"({"code":"generic_marketing_language","severity":"warn","message":"Prefer a concrete product action or result."})");
}

TEST(CopyStyle, ValidationGatesFactsEmptinessAndLength) {
  const std::string hundred(100, 'a'), three_hundred(300, 'a');
  struct Case {
    std::string original, candidate;
    bool ok;
    std::vector<std::string> codes;
  };
  // The length allowance isn't one fixed ratio: an original of 100 characters admits 260, or 2.6
  // times, while one of 300 admits 540, or 1.8 times. Each limit is tested on both sides. In the
  // "Save 50%" case the percentage, the name and the domain are all lost, which gives three
  // separate findings after the style finding.
  const Case cases[] = {
      {hundred, std::string(260, 'b'), true, {}},
      {hundred, std::string(261, 'b'), false, {"length_drift"}},
      {three_hundred, std::string(540, 'b'), true, {}},
      {three_hundred, std::string(541, 'b'), false, {"length_drift"}},
      // Code points, not bytes: 260 two-byte characters still pass.
      {hundred, [] { std::string s; for (int i = 0; i < 260; ++i) s += "\xC3\xA9"; return s; }(), true, {}},
      {"Save 50% on Quorvane at quorvane.com.", "Save on it \xE2\x80\x94 now.", false,
       {"em_dash", "protected_fact_changed", "protected_fact_changed", "protected_fact_changed"}},
      {"Save 50% today.", "   ", false, {"protected_fact_changed", "empty_candidate"}},
      {"Quorvane ships.", "quorvane ships.", false, {"protected_fact_changed"}},  // case-sensitive
  };
  for (const auto& c : cases) {
    auto v = cn::validate_candidate(c.original, c.candidate);
    EXPECT_EQ(v.ok, c.ok) << c.candidate;
    EXPECT_EQ(codes(v.findings), c.codes) << c.candidate;
  }
  auto v = cn::validate_candidate("Save 50% today.", "Save today.");
  // The message names the lost fact, which tells apart findings that share the same code.
  EXPECT_EQ(v.findings[0]["message"], "Protected fact missing or changed: 50%");
}

// A batch function answering `contents` and recording its calls.
struct FakeBatch {
  // Returned in full on each call, whatever count the caller asks for, so a test decides exactly
  // which candidates compete.
  std::vector<std::string> contents;
  std::vector<json> calls;
  cn::BatchGenerate fn() {
    // The function holds a pointer to this object, so the FakeBatch must stay in place and outlive
    // every call made through it.
    return [this](const std::string& brief, const std::string& context, const std::optional<std::string>& effort,
                  int count, const std::string& task) {
      // An absent effort is recorded as null rather than as an empty string, so a test can tell
      // that none was passed.
      calls.push_back({{"brief", brief}, {"context", context}, {"effort", effort ? json(*effort) : json()},
                       {"count", count}, {"task", task}});
      json out = json::array();
      for (const auto& c : contents) out.push_back({{"content", c}});
      return out;
    };
  }
};

TEST(CopyNaturalize, RankingPicksTheBestValidCandidate) {
  const std::string original = "Cut 3 clips in Quorvane.";
  struct Case {
    const char* name;
    std::vector<std::string> contents;
    std::string applied;
  };
  // The cases follow the ranking: validity first, then fewer warnings, then the length closest to
  // the original, then the earlier position. In the length case the original has 24 characters and
  // the candidates 40 and 28, so the second wins with a difference of 4 against 16. In the last
  // case the first candidate drops the 3 and is invalid, so the one with an ellipsis warning wins,
  // trimmed of its outer spaces.
  const Case cases[] = {
      {"fewer warnings win", {"Cut 3 clips in Quorvane \xE2\x80\x94 fast.", "Cut 3 clips fast in Quorvane."},
       "Cut 3 clips fast in Quorvane."},
      {"closer length wins", {"Cut all 3 of your clips in Quorvane now.", "Cut 3 clips in Quorvane now."},
       "Cut 3 clips in Quorvane now."},
      {"earliest wins a full tie", {"Cut 3 clips in Quorvane, A.", "Cut 3 clips in Quorvane, B."},
       "Cut 3 clips in Quorvane, A."},
      {"a warned valid row beats an invalid one", {"Cut clips in Quorvane.", "  Cut 3 clips... in Quorvane.  "},
       "Cut 3 clips... in Quorvane."},
  };
  for (const auto& c : cases) {
    FakeBatch batch{c.contents};
    auto revisions = cn::naturalize_lines(json::array({{{"id", "v1"}, {"text", original}, {"source", "ai_generated"}}}),
                                          std::nullopt, std::nullopt, batch.fn());
    ASSERT_EQ(revisions.size(), 1u);
    EXPECT_EQ(revisions[0]["applied_text"], c.applied) << c.name;
    EXPECT_TRUE(revisions[0]["changed"].get<bool>()) << c.name;
    // Losing candidates are kept in the revision as well, so the number stored equals the number
    // the batch returned.
    EXPECT_EQ(revisions[0]["candidates"].size(), c.contents.size()) << c.name;
  }
}

TEST(CopyNaturalize, CallShapePassThroughAndNoValidCandidate) {
  // Neither answer can win: the first drops "20%", and the empty one drops both facts.
  FakeBatch batch{{"Ship videos in Quorvane.", ""}};
  // Four kinds of line: human-written, blank, AI-written, and an entry that isn't an object. Each
  // gives one revision at its own position, so results can be matched to the input by index.
  json lines = json::array({{{"id", "h"}, {"text", "Save 20% with Quorvane."}, {"source", "human_authored"}},
                            {{"id", "b"}, {"text", "   "}, {"source", "ai_generated"}},
                            {{"id", "a"}, {"text", "Save 20% with Quorvane."}, {"source", "ai_generated"}},
                            "not a line"});
  auto revisions = cn::naturalize_lines(lines, std::string("  warm  "), std::string("low"), batch.fn());
  ASSERT_EQ(revisions.size(), 4u);
  ASSERT_EQ(batch.calls.size(), 1u);  // only the AI-written, non-blank line costs a call
  EXPECT_EQ(batch.calls[0]["count"], 3);
  EXPECT_EQ(batch.calls[0]["task"], "copy_naturalization");
  EXPECT_EQ(batch.calls[0]["effort"], "low");
  const std::string brief = batch.calls[0]["brief"];
  // The voice passed as "  warm  " arrives trimmed, and the original line follows it in the brief.
  EXPECT_NE(brief.find("\n\nBrand voice: warm\n\nOriginal line:\nSave 20% with Quorvane."), std::string::npos);

  // A line that is passed through still gets a complete revision, with its protected facts listed
  // but no candidates. The name comes before "20%" although the text has them the other way round,
  // so the facts aren't in text order.
  EXPECT_EQ(revisions[0].dump(),
            R"({"id":"h","original_text":"Save 20% with Quorvane.","applied_text":"Save 20% with Quorvane.","changed":false,"candidates":[],"protected_facts":["Quorvane","20%"],"findings":[]})");
  EXPECT_FALSE(revisions[1]["changed"].get<bool>());
  // Every candidate drops the number: the original stays, and says so.
  EXPECT_EQ(revisions[2]["applied_text"], "Save 20% with Quorvane.");
  EXPECT_FALSE(revisions[2]["changed"].get<bool>());
  EXPECT_EQ(revisions[2]["findings"].dump(),
            R"([{"code":"no_valid_candidate","severity":"warn","message":"Original copy retained."}])");
  // An empty candidate collects every failure instead of stopping at the first: one finding for
  // each lost fact, then the one for being empty.
  EXPECT_EQ(revisions[2]["candidates"][1].dump(),
            R"({"text":"","findings":[{"code":"protected_fact_changed","severity":"error","message":"Protected fact missing or changed: Quorvane"},{"code":"protected_fact_changed","severity":"error","message":"Protected fact missing or changed: 20%"},{"code":"empty_candidate","severity":"error","message":"Candidate is empty."}],"ok":false})");
  // The entry that isn't an object is neither dropped nor an error. It gives a revision with an
  // empty id.
  EXPECT_EQ(revisions[3]["id"], "");

  // No brand voice: the default one.
  cn::naturalize_lines(json::array({{{"id", "a"}, {"text", "x"}, {"source", "ai_generated"}}}), std::string(" "),
                       std::nullopt, batch.fn());
  // A voice of spaces alone is treated like none. This is the second recorded call, because the
  // first naturalize_lines call made just one.
  EXPECT_NE(batch.calls[1]["brief"].get<std::string>().find("Brand voice: direct, specific, conversational\n"),
            std::string::npos);
  EXPECT_TRUE(batch.calls[1]["effort"].is_null());
}

TEST(CopyNaturalize, AFailingCallEndsTheWholeCall) {
  int calls = 0;
  // The generic parameter pack takes the five batch arguments without naming them. The counter
  // lets the first line succeed and makes the second one throw.
  cn::BatchGenerate failing = [&](auto&&...) -> json {
    if (++calls == 2) throw std::runtime_error("engine down");
    return json::array({{{"content", "Fine."}}});
  };
  json lines = json::array({{{"id", "1"}, {"text", "One."}, {"source", "ai_generated"}},
                            {{"id", "2"}, {"text", "Two."}, {"source", "ai_generated"}}});
  // The exception reaches the caller unchanged, so the finished result for line "1" is lost with
  // it. There is no partial result and no fallback to the original text.
  EXPECT_THROW(cn::naturalize_lines(lines, std::nullopt, std::nullopt, failing), std::runtime_error);
}

class CopyRevisions : public ::testing::Test {
 protected:
  // The table must exist before it can be emptied, so init_db comes before the DELETE. Without the
  // DELETE, rows from earlier tests would show up in the listings and totals.
  void SetUp() override {
    server_tests::data_root();
    auto db = server::get_db();
    server::init_db(db);
    db.execute("DELETE FROM copy_naturalization_revisions");
  }

  // Builds the same keys that naturalize_lines returns, so the store can be tested without running
  // a batch. Just the line id and the two texts vary.
  static ordered_json revision(const std::string& line, const std::string& original, const std::string& applied) {
    return {{"id", line}, {"original_text", original}, {"applied_text", applied}, {"changed", true},
            {"candidates", json::array({{{"text", applied}, {"findings", json::array()}, {"ok", true}}})},
            {"protected_facts", json::array({"3"})}, {"findings", json::array()}};
  }
};

TEST_F(CopyRevisions, StoredInOneRunListedNewestFirstAndReviewed) {
  auto stored = cn::persist_revisions("p1", {revision("v1", "A 3.", "B 3."), revision("v2", "C 3.", "D 3.")});
  ASSERT_EQ(stored.size(), 2u);
  // Without a run id argument, one is generated and shared by all revisions stored in the same
  // call.
  EXPECT_EQ(stored[0]["run_id"], stored[1]["run_id"]);
  EXPECT_EQ(stored[0]["line_id"], "v1");
  EXPECT_EQ(stored[0]["revision_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(stored[0]["applied_text"], "B 3.");
  // Uses line id "v1" again under another project, so the p1 listings below fail if they don't
  // filter by project. It also shows that a run id passed in is kept.
  cn::persist_revisions("p2", {revision("v1", "other", "project")}, std::string("run-x"));

  auto listed = cn::list_revisions("p1");
  ASSERT_EQ(listed.size(), 2u);
  // v2 was stored after v1 in the same call and is listed first, so the order holds even within
  // one run. Listed rows use camelCase keys, while persist_revisions returns snake_case ones.
  EXPECT_EQ(listed[0]["lineId"], "v2");
  const auto one = cn::list_revisions("p1", std::string("v1"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["id"], stored[0]["revision_id"]);
  EXPECT_EQ(one[0]["projectId"], "p1");
  // Candidates and protected facts come back as JSON values, not as the text of stored JSON.
  EXPECT_EQ(one[0]["candidates"][0]["text"], "B 3.");
  EXPECT_EQ(one[0]["protectedFacts"], json::array({"3"}));
  EXPECT_EQ(one[0]["status"], "applied");
  EXPECT_EQ(one[0]["reviewStatus"], "unreviewed");
  EXPECT_TRUE(one[0]["reviewNote"].is_null());
  EXPECT_TRUE(one[0]["reviewedAt"].is_null());
  EXPECT_EQ(cn::list_revisions("p2")[0]["runId"], "run-x");

  const std::string id = stored[0]["revision_id"];
  auto reviewed = cn::review_revision("p1", id, "edited", std::string("tightened"));
  ASSERT_TRUE(reviewed);
  EXPECT_EQ((*reviewed)["reviewStatus"], "edited");
  EXPECT_EQ((*reviewed)["reviewNote"], "tightened");
  EXPECT_TRUE((*reviewed)["reviewedAt"].is_number_integer());
  // A review changes the review fields alone: even "edited" leaves the applied text as it was
  // stored.
  EXPECT_EQ((*reviewed)["appliedText"], "B 3.");
  // A later review moves it again and a null note clears the old one.
  reviewed = cn::review_revision("p1", id, "accepted", std::nullopt);
  EXPECT_TRUE((*reviewed)["reviewNote"].is_null());
  // The project is part of the lookup, so a valid id under the wrong project gives an empty
  // result, just like an unknown id. Neither case throws.
  EXPECT_FALSE(cn::review_revision("p2", id, "accepted", std::nullopt));  // another project's revision
  EXPECT_FALSE(cn::review_revision("p1", "nope", "accepted", std::nullopt));
  // "unreviewed" is the state a revision starts in, but a review can't set it back. The id used
  // here exists, so the exception comes from the status alone.
  for (const char* bad : {"unreviewed", "pending"}) {
    try {
      cn::review_revision("p1", id, bad, std::nullopt);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "review_status must be accepted, rejected, or edited");
    }
  }
  EXPECT_TRUE(cn::get_revision("p1", id));
  EXPECT_FALSE(cn::get_revision("p2", id));
}

TEST_F(CopyRevisions, AStoreFailingOnItsSecondRowStoresNothing) {
  ordered_json broken = revision("v2", "x", "y");
  // The first revision is complete and the second lacks a required key, so a store that wrote row
  // by row without undoing would leave v1 behind. The empty listing shows that a call stores all
  // of its revisions or none.
  broken.erase("original_text");
  EXPECT_ANY_THROW(cn::persist_revisions("p1", {revision("v1", "A", "B"), broken}));
  EXPECT_TRUE(cn::list_revisions("p1").empty());
}

TEST_F(CopyRevisions, ReviewSummaryAndItsGateReason) {
  auto empty = cn::review_summary("p1");
  // With no revisions the acceptance rate is null rather than 0, and the gate stays closed: having
  // nothing to review doesn't count as everything accepted.
  EXPECT_EQ(empty.dump(),
            R"({"total":0,"reviewed":0,"unreviewed":0,"accepted":0,"rejected":0,"edited":0,"acceptanceRate":null,"readyForRollout":false,"gateReason":"No naturalization revisions exist."})");
  auto stored = cn::persist_revisions("p1", {revision("a", "1", "2"), revision("b", "1", "2"), revision("c", "1", "2")});
  cn::review_revision("p1", stored[0]["revision_id"], "accepted", std::nullopt);
  cn::review_revision("p1", stored[1]["revision_id"], "accepted", std::nullopt);
  cn::review_revision("p1", stored[2]["revision_id"], "edited", std::nullopt);
  auto summary = cn::review_summary("p1");
  EXPECT_EQ(summary["reviewed"], 3);
  EXPECT_EQ(summary["edited"], 1);
  // "edited" counts as reviewed but not as accepted, so three reviews with two acceptances give
  // 2/3 and one revision still holds the gate closed.
  EXPECT_DOUBLE_EQ(summary["acceptanceRate"].get<double>(), 2.0 / 3.0);
  EXPECT_FALSE(summary["readyForRollout"].get<bool>());
  EXPECT_EQ(summary["gateReason"], "1 revision(s) still need acceptance.");
  // Accepting the same revision later replaces its "edited" state instead of adding a second
  // review, which brings the total to three of three and opens the gate.
  cn::review_revision("p1", stored[2]["revision_id"], "accepted", std::nullopt);
  summary = cn::review_summary("p1");
  EXPECT_TRUE(summary["readyForRollout"].get<bool>());
  EXPECT_EQ(summary["gateReason"], "Every naturalization revision is accepted.");
}

TEST(CopyEvaluation, MeasuresACandidateAgainstItsSource) {
  // The candidate adds "50%", which the source doesn't have, and is still valid: the check runs
  // from the source's facts to the candidate and not back. Both texts have 27 characters, hence
  // the ratio of 1.0.
  auto e = ce::evaluate_candidate("Save big on Quorvane today.", "Save 50% on Quorvane today.");
  EXPECT_EQ(e.dump(),
            R"({"valid":true,"changed":true,"protected_facts":["Quorvane"],"preserved_facts":["Quorvane"],"fact_preservation_rate":1.0,"original_warning_count":0,"candidate_warning_count":0,"style_warning_delta":0,"length_ratio":1.0,"findings":[]})");
  e = ce::evaluate_candidate("Save 50% on Quorvane today.", "Save big on Quorvane today.");
  EXPECT_FALSE(e["valid"].get<bool>());
  EXPECT_EQ(e["preserved_facts"], json::array({"Quorvane"}));
  // The source has two facts, "Quorvane" and "50%", and one survives, so the rate is 1/2.
  EXPECT_DOUBLE_EQ(e["fact_preservation_rate"].get<double>(), 0.5);
  EXPECT_EQ(e["findings"][0]["message"], "Protected fact missing or changed: 50%");

  e = ce::evaluate_candidate("Seamless -- and robust.", "Plain.");
  EXPECT_EQ(e["original_warning_count"], 2);
  // The delta is the original's warnings minus the candidate's, here 2 - 0, so a positive value
  // means the candidate is cleaner. "Seamless" and "robust" share one finding, and the double
  // hyphen gives the other.
  EXPECT_EQ(e["style_warning_delta"], 2);
  e = ce::evaluate_candidate("", "Anything");
  // An empty source gives a ratio of 0.0 instead of a division by zero, and a preservation rate of
  // 1.0 because there was no fact to lose.
  EXPECT_EQ(e["length_ratio"], 0.0);
  EXPECT_EQ(e["fact_preservation_rate"], 1.0);
}

TEST(CopyEvaluation, SummaryOfRows) {
  // With no rows the two rates are 1.0 and the average delta is 0.0, so an empty set doesn't read
  // as a failure.
  EXPECT_EQ(ce::summarize_evaluations({}).dump(),
            R"({"count":0,"valid_rate":1.0,"fact_preservation_rate":1.0,"average_style_warning_delta":0.0})");
  auto s = ce::summarize_evaluations({ce::evaluate_candidate("Save 50%.", "Save 50%."),
                                      ce::evaluate_candidate("Save 50%.", "Save."), ordered_json{{"valid", true}}});
  // Two of the three rows are valid. The preservation rates are 1.0, 0.0 and, for the row without
  // one, 0.0, so the sparse row counts in the divisor of both averages.
  EXPECT_EQ(s["count"], 3);
  EXPECT_DOUBLE_EQ(s["valid_rate"].get<double>(), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(s["fact_preservation_rate"].get<double>(), 1.0 / 3.0);  // a missing rate counts 0.0
  EXPECT_DOUBLE_EQ(s["average_style_warning_delta"].get<double>(), 0.0);
}

}  // namespace
