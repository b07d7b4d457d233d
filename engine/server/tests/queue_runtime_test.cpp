// The batch queue's entries, their normal form and their durable copy in a
// real SQLite file.
#include "server/queue_runtime.h"

#include <gtest/gtest.h>

#include <regex>

#include "server/db.h"
#include "temp_db.h"

namespace {

using nlohmann::ordered_json;
using server::queue_runtime::Job;
using server::queue_runtime::new_job;
using server::queue_runtime::normalize_job;
using server::queue_runtime::QueueRuntime;
namespace qr = server::queue_runtime;

// A render-active check that finds none.
bool no_render() { return false; }

// Held in a variable so that the call runs while the globals are set up, before a test opens the
// database; the value itself is not read.
[[maybe_unused]] const bool queue_runtime_temp_db = server_tests::use_temp_db();

bool is_fresh_id(const ordered_json& id) {
  // The type check comes first, because get<std::string> throws on a json value that is not a
  // string. regex_match needs the whole text to fit, so 31 or 33 digits fail, and so do capital
  // letters.
  return id.is_string() && std::regex_match(id.get<std::string>(), std::regex("[0-9a-f]{32}"));
}

TEST(QueueJobs, NewJobHasAFreshIdTheTypeAndTheFieldsInOrder) {
  Job a = new_job("pip", {{"project_id", "p"}, {"effect_id", "e"}});
  Job b = new_job("pip", {{"project_id", "p"}, {"effect_id", "e"}});
  EXPECT_TRUE(is_fresh_id(a["id"]));
  EXPECT_NE(a["id"], b["id"]);
  // The random id cannot be part of a fixed text. The rest must match to the character, and
  // ordered_json dumps its members in insertion order, so the order of the fields counts.
  a.erase("id");
  EXPECT_EQ(a.dump(), R"({"type":"pip","project_id":"p","effect_id":"e"})");
}

TEST(QueueJobs, NormalizeKeepsExactlyTheFieldsOfTheType) {
  struct Case {
    ordered_json entry;
    std::optional<std::string> expected;  // without a fresh id: the exact text
  };
  // Numeric ids become text (7 turns into "7"), unknown members such as extra are dropped, and
  // null ids are taken out of an effect list. An entry is refused when its type is unknown, when
  // an id its type needs is missing or null, when effect_ids is not a list, or when the entry is a
  // number or an array.
  const std::vector<Case> cases = {
      {{{"id", "j1"}, {"type", "project"}, {"project_id", "p1"}, {"extra", 1}},
       R"({"id":"j1","type":"project","project_id":"p1"})"},
      {{{"id", 7}, {"type", "music"}, {"track_id", 12}}, R"({"id":"7","type":"music","track_id":"12"})"},
      {{{"id", "j3"}, {"type", "pip"}, {"project_id", "p"}, {"effect_id", "e"}},
       R"({"id":"j3","type":"pip","project_id":"p","effect_id":"e"})"},
      {{{"id", "j4"}, {"type", "pip_batch"}, {"project_id", "p"}, {"effect_ids", {"a", "", nullptr, "b"}}},
       R"({"id":"j4","type":"pip_batch","project_id":"p","effect_ids":["a","b"]})"},
      {{{"id", "j5"}, {"type", "pip_batch"}, {"project_id", "p"}, {"effect_ids", {"", ""}}}, std::nullopt},
      {{{"id", "j6"}, {"type", "pip_batch"}, {"project_id", "p"}, {"effect_ids", "a"}}, std::nullopt},
      {{{"id", "j7"}, {"type", "render"}, {"project_id", "p"}}, std::nullopt},
      {{{"id", "j8"}, {"type", "pip"}, {"project_id", "p"}}, std::nullopt},
      {{{"id", "j9"}, {"type", "project"}, {"project_id", nullptr}}, std::nullopt},
      {{{"type", "project"}}, std::nullopt},
      {42, std::nullopt},
      {ordered_json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto job = normalize_job(c.entry);
    ASSERT_EQ(job.has_value(), c.expected.has_value()) << c.entry;
    if (job) EXPECT_EQ(job->dump(), *c.expected) << c.entry;
  }
  // Bare project ids and entries without an id get fresh ids.
  for (const ordered_json& entry : {ordered_json("p1"), ordered_json{{"id", ""}, {"type", "project"}, {"project_id", "p1"}}}) {
    auto job = normalize_job(entry);
    ASSERT_TRUE(job) << entry;
    EXPECT_TRUE(is_fresh_id((*job)["id"])) << entry;
    EXPECT_EQ((*job)["project_id"], "p1");
    EXPECT_EQ((*job)["type"], "project");
  }
}

class QueueStore : public ::testing::Test {
 protected:
  // The tests share one database, so rows left by one would be loaded by another. That includes
  // queue_state: the legacy import test ends with a row in it.
  void SetUp() override {
    auto db = server::get_db();
    db.exec_script(
        "DELETE FROM render_jobs; DELETE FROM render_job_items; DELETE FROM render_queue_settings; "
        "DELETE FROM queue_state;");
  }
  // Reads the tables directly instead of asking a QueueRuntime, so a test can hold the stored copy
  // against the one in memory.
  static std::vector<base::Row> rows(const std::string& sql) {
    auto db = server::get_db();
    return db.query(sql);
  }
};

TEST_F(QueueStore, SaveWritesEveryEntryAtItsPlaceWithItsStatus) {
  QueueRuntime q;
  const std::vector<Job> entries = {new_job("project", {{"project_id", "p1"}}),
                                    new_job("music", {{"track_id", "t1"}}),
                                    new_job("pip", {{"project_id", "p2"}, {"effect_id", "e1"}}),
                                    new_job("pip_batch", {{"project_id", "p2"}, {"effect_ids", {"e2", "e3"}}}),
                                    new_job("pip_batch", {{"project_id", "p2"}, {"effect_ids", {""}}})};
  const std::string running = entries[1]["id"], done = entries[2]["id"], failed = entries[3]["id"];
  q.set_schedule("7:5", 7, 5, [] {});
  // add stores the entries itself: their rows are read right below, before the explicit save.
  q.add({}, entries);
  for (const auto& job : rows("SELECT created_at, updated_at FROM render_jobs"))
    EXPECT_EQ(job.text("created_at"), job.text("updated_at")) << "a first save";
  // The run is claimed before an entry is begun. begin_entry then moves the music job to
  // rendering, and the two results become the statuses done and error; the project job is left
  // alone and stays pending.
  ASSERT_EQ(q.claim_run(no_render).outcome, qr::Claim::claimed);
  ASSERT_EQ(q.begin_entry(running), qr::EntryTurn::go);
  q.set_result(done, "done");
  q.set_result(failed, "error");
  q.save();

  const auto listed = q.snapshot().entries;
  EXPECT_EQ(listed.size(), 4u) << "the batch without any effect id left the list";
  auto jobs = rows("SELECT * FROM render_jobs ORDER BY position");
  ASSERT_EQ(jobs.size(), 4u);
  // Project and track have columns of their own, null where the type has none, while effect ids go
  // into the payload. The payload is compared as exact text, with a space after colon and comma,
  // unlike the compact text of dump().
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::string, std::string>>
      expected = {{"project", "p1", std::nullopt, "{}", "pending"},
                  {"music", std::nullopt, "t1", "{}", "rendering"},
                  {"pip", "p2", std::nullopt, R"({"effect_id": "e1"})", "done"},
                  {"pip_batch", "p2", std::nullopt, R"({"effect_ids": ["e2", "e3"]})", "error"}};
  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto& [type, project, track, payload, status] = expected[i];
    // Row i must be entry i of the snapshot, so positions run from 0 to 3 without a gap although
    // five entries were added.
    EXPECT_EQ(jobs[i].text("id"), listed[i]["id"].get<std::string>());
    EXPECT_EQ(jobs[i].text("job_type"), type);
    EXPECT_EQ(jobs[i].text("project_id"), project);
    EXPECT_EQ(jobs[i].text("track_id"), track);
    EXPECT_EQ(jobs[i].text("payload"), payload);
    EXPECT_EQ(jobs[i].integer("position"), static_cast<int64_t>(i));
    EXPECT_EQ(jobs[i].text("status"), status);
  }
  auto items = rows("SELECT job_id, target_kind, target_id, position, status FROM render_job_items ORDER BY job_id, position");
  ASSERT_EQ(items.size(), 3u);
  // Job ids are random, so the order of the two jobs' items changes from run to run. A multiset
  // ignores that order but still shows a duplicate.
  std::multiset<std::string> targets;
  for (const auto& item : items) {
    EXPECT_EQ(item.text("target_kind"), "pip");
    targets.insert(*item.text("target_id") + "@" + std::to_string(*item.integer("position")) + ":" + *item.text("status"));
  }
  // An item carries its job's status and its place within that job: e3 is the second effect of the
  // failed batch, hence e3@1:error. The project and music jobs have no items, which leaves 1 + 2 =
  // 3.
  EXPECT_EQ(targets, (std::multiset<std::string>{"e1@0:done", "e2@0:error", "e3@1:error"}));
  EXPECT_EQ(rows("SELECT scheduled_at FROM render_queue_settings WHERE id = 1")[0].text("scheduled_at"), "7:5");
}

TEST_F(QueueStore, AnEntryRemovedAndSavedLeavesWithEverythingItOwned) {
  QueueRuntime q;
  const std::vector<Job> entries = {new_job("pip", {{"project_id", "p"}, {"effect_id", "e"}}),
                                    new_job("project", {{"project_id", "p"}})};
  q.add({}, entries);
  const std::string gone = entries[0]["id"];
  const std::string created_at = *rows("SELECT created_at FROM render_jobs WHERE id = '" + entries[1]["id"].get<std::string>() + "'")[0].text("created_at");
  {
    auto db = server::get_db();
    // Attempts and events are inserted by hand, so that both tables hold something of the removed
    // job that has to go with it.
    db.execute("INSERT INTO render_job_attempts (id, job_id, status) VALUES ('a1', ?, 'done')", {gone});
    db.execute("INSERT INTO render_job_events (id, job_id, created_at, event_type) VALUES ('v1', ?, 't', 'x')", {gone});
  }
  ASSERT_TRUE(q.remove(gone));
  auto jobs = rows("SELECT id, position, created_at FROM render_jobs");
  ASSERT_EQ(jobs.size(), 1u);
  // The survivor moves up from position 1 to 0. remove stored that itself, as the test makes no
  // call to save().
  EXPECT_EQ(jobs[0].integer("position"), 0);
  EXPECT_EQ(jobs[0].text("created_at"), created_at) << "a later save keeps the first time";
  for (const char* table : {"render_job_items", "render_job_attempts", "render_job_events"})
    EXPECT_TRUE(rows(std::string("SELECT * FROM ") + table).empty()) << table;

  ASSERT_TRUE(q.clear());
  EXPECT_TRUE(rows("SELECT * FROM render_jobs").empty());
  EXPECT_EQ(rows("SELECT * FROM render_queue_settings").size(), 1u) << "an empty queue keeps its settings row";
}

TEST_F(QueueStore, LoadReadsTheQueueBackAsARestartFindsIt) {
  QueueRuntime before;
  const std::vector<Job> entries = {new_job("project", {{"project_id", "p1"}}), new_job("music", {{"track_id", "t1"}}),
                                    new_job("pip_batch", {{"project_id", "p2"}, {"effect_ids", {"e1", "e2"}}})};
  before.add({}, entries);
  ASSERT_EQ(before.claim_run(no_render).outcome, qr::Claim::claimed);
  ASSERT_EQ(before.begin_entry(entries[0]["id"]), qr::EntryTurn::go);
  before.set_result(entries[1]["id"], "done");
  before.set_schedule("09:30", 9, 30, [] {});  // saves
  {
    auto db = server::get_db();
    db.execute("INSERT INTO render_jobs (id, job_type, payload, position, created_at, updated_at) "
               "VALUES ('broken', 'project', '{}', 9, 't', 't')");  // no project id: skipped
  }

  QueueRuntime after;
  // Gives the second queue a claimed run and a log line before startup, to show that startup drops
  // both.
  ASSERT_EQ(after.claim_run(no_render, false).outcome, qr::Claim::claimed);
  after.log("old line");
  after.startup();
  const auto was = before.snapshot(), is = after.snapshot();
  EXPECT_EQ(is.entries, was.entries);
  EXPECT_EQ(is.results, was.results) << "a rendering row reads back as pending";
  EXPECT_EQ(is.scheduled_at, "09:30");
  EXPECT_FALSE(is.running);
  EXPECT_TRUE(after.progress(0).lines.empty());
}

TEST_F(QueueStore, TheLegacyQueueIsImportedOnce) {
  {
    auto db = server::get_db();
    // Three legacy entries: a bare project id, a full job and one of an unknown type. The last is
    // dropped, so two are expected.
    db.execute("INSERT INTO queue_state (id, queue_json, scheduled_at) VALUES (1, ?, '6:00')",
               {R"(["p1", {"id": "m1", "type": "music", "track_id": "t1"}, {"type": "nope"}])"});
  }
  QueueRuntime q;
  q.load();
  const auto loaded = q.snapshot();
  ASSERT_EQ(loaded.entries.size(), 2u);
  EXPECT_TRUE(is_fresh_id(loaded.entries[0]["id"]));
  EXPECT_EQ(loaded.entries[0]["project_id"], "p1");
  EXPECT_EQ(loaded.entries[1].dump(), R"({"id":"m1","type":"music","track_id":"t1"})");
  EXPECT_EQ(loaded.scheduled_at, "6:00");
  // The import deletes the legacy row and stores its entries in render_jobs, which leaves the next
  // load a single source.
  EXPECT_TRUE(rows("SELECT * FROM queue_state").empty());
  EXPECT_EQ(rows("SELECT * FROM render_jobs").size(), 2u);

  // A legacy row written again later is ignored: the new tables hold the queue.
  {
    auto db = server::get_db();
    db.execute("INSERT INTO queue_state (id, queue_json) VALUES (1, '[\"p9\"]')");
  }
  QueueRuntime again;
  again.load();
  // Equality covers the id generated for p1 during the import, so the entries must have come from
  // render_jobs.
  EXPECT_EQ(again.snapshot().entries, loaded.entries);
}

TEST_F(QueueStore, NothingStoredLeavesTheQueueAsItWas) {
  QueueRuntime q;
  q.add({"p"});
  {
    auto db = server::get_db();
    // The settings row goes too: a cleared queue still keeps that row, so its absence is part of
    // having nothing stored.
    db.exec_script("DELETE FROM render_jobs; DELETE FROM render_queue_settings;");
  }
  q.load();
  EXPECT_EQ(q.snapshot().entries.size(), 1u);
}

}  // namespace
