// The durable record of batch-queue runs on a real database: attempts with
// their job lease, the events in order, metric merges, reused nodes counted
// once, legacy event rows, and the stage timing of a child's output.
#include "server/queue_attempts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/record.h"
#include "queue_test_support.h"
#include "server/db.h"
#include "server/queue_runtime.h"
#include "server/render_leases.h"
#include "support/temp_dir.h"
#include "temp_db.h"

namespace {

namespace qr = server::queue_runtime;
using nlohmann::json;

// The variable exists only for its side effect: its initializer calls use_temp_db() while the
// binary loads, before main runs any test that opens a database.
[[maybe_unused]] const bool queue_attempts_temp_db = server_tests::use_temp_db();

// Each test starts with one queued "pip" job of project "proj" and no lease rows. Tests here count
// rows of render_job_attempts with no filter, so what earlier tests stored has to disappear along
// with their queue entries.
class QueueAttempts : public ::testing::Test {
 protected:
  qr::QueueRuntime queue;
  // Cleans before adding as well as after, since the database is shared by the whole binary and
  // may still hold rows from a test outside this fixture.
  void SetUp() override {
    empty_queue();
    entry = qr::new_job("pip", {{"project_id", "proj"}, {"effect_id", "e1"}});
    id = entry["id"];
    queue.add({}, {entry});
  }
  // The entry names a project no store holds: the queue routes other tests
  // of the binary call must not meet it.
  void TearDown() override { empty_queue(); }
  // Only jobs and leases are deleted by name here. No statement names the attempt, metrics, event
  // or artifact tables, so a new table that does not go away with its job needs its own DELETE.
  void empty_queue() {
    auto db = server::get_db();
    db.exec_script("DELETE FROM render_jobs; DELETE FROM render_node_leases;");
    queue.clear();
  }
  // The highest rowid is the row inserted last, so a job with several attempts yields the metrics
  // of its newest one. Empty when no attempt has written metrics yet.
  std::optional<base::Row> metrics_row() {
    auto db = server::get_db();
    return db.query_one("SELECT * FROM render_job_metrics WHERE job_id = ? ORDER BY rowid DESC LIMIT 1", {id});
  }
  // Both dereferences are unchecked: call it only after an attempt has started and when the column
  // holds JSON text.
  json metric_json(const char* column) { return json::parse(*metrics_row()->text(column)); }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : qr::read_events(id)) out.push_back(e["event"]);
    return out;
  }
  // Counts leases of all projects, so a test that acquires one for another project must include it
  // in the expected number.
  int lease_rows() {
    auto db = server::get_db();
    return static_cast<int>(db.query("SELECT * FROM render_node_leases").size());
  }

  qr::Job entry;
  std::string id;
};

TEST_F(QueueAttempts, AFailedAttemptReadsItsEventsInOrderAndReleasesItsLease) {
  // Starting takes the job's lease and writes the first two events, plan_created and node_started,
  // which is why they lead the list below.
  ASSERT_TRUE(qr::start_attempt(queue, id));
  EXPECT_EQ(lease_rows(), 1);
  // The first disagreement is an empty object, to exercise the defaults. The second has its fields
  // filled in, and "draft" is the profile that goes with the call.
  qr::record_shadow_disagreements(id, json::array({json::object(), {{"id", "e1"},
                                                                     {"legacy_state", "cached"},
                                                                     {"v2_state", "stale"},
                                                                     {"v2_reason_code", "key_changed"},
                                                                     {"family", "pip"},
                                                                     {"resolution", "keep_legacy"}}}),
                                  std::string("draft"));
  qr::record_node_reused(queue, id, "e1", "pip", std::nullopt, std::string("exact_match"), std::nullopt, 10);
  qr::finish_attempt(queue, id, "error", std::string("boom"));

  // Closing with "error" appends two events, node_failed and then render_superseded, whereas
  // closing with "done" ends in render_completed. Order matters here because readers replay the
  // list as a timeline.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"plan_created", "node_started", "cache_shadow_disagreement",
                                                     "cache_shadow_disagreement", "node_reused", "node_failed",
                                                     "render_superseded"}));
  const auto events = qr::read_events(id);
  // Missing fields of a disagreement read as their stand-in values.
  EXPECT_EQ(events[2]["node_id"], "unknown");
  EXPECT_EQ(events[2]["kind"], "legacy_shadow");
  // The outcome is built as "legacy state -> v2 state", so two absent states give "unknown ->
  // unknown" and the second entry gives "cached -> stale".
  EXPECT_EQ(events[2]["outcome"], "unknown -> unknown");
  EXPECT_EQ(events[2]["resolution"], "rebuild_v2");
  EXPECT_EQ(events[3]["outcome"], "cached -> stale");
  EXPECT_EQ(events[3]["profile"], "draft");
  const json last = events.back();
  EXPECT_EQ(last["version"], 1);
  EXPECT_EQ(last["render_id"], id);
  EXPECT_EQ(last["outcome"], "error");
  EXPECT_EQ(last["reason"], "boom");
  EXPECT_EQ(last["message"], "boom");
  EXPECT_TRUE(last.contains("id") && last.contains("created_at"));

  auto db = server::get_db();
  const auto attempt = db.query_one("SELECT * FROM render_job_attempts WHERE job_id = ?", {id});
  EXPECT_EQ(*attempt->text("status"), "error");
  EXPECT_EQ(*attempt->text("error"), "boom");
  // An empty finished_at marks an attempt still in flight, so closing must fill it in.
  EXPECT_FALSE(attempt->text("finished_at")->empty());
  EXPECT_TRUE(metrics_row()->integer("total_wall_ms").has_value());
  EXPECT_EQ(lease_rows(), 0);
  // The runtime must also forget the attempt in memory; otherwise later metric calls would still
  // find one open for this job.
  EXPECT_FALSE(queue.attempt_of(id));
}

TEST_F(QueueAttempts, ABusyJobLeaseRefusesBeforeWritingAnything) {
  // Same project, kind and node id as the queued job but a different owner, so it collides with
  // the lease start_attempt needs.
  const server::LeaseRequest other("proj", "pip", id, "someone-else");
  ASSERT_TRUE(server::acquire(other));
  // An earlier attempt of the project is in flight: the other lease is live work, not an orphan.
  auto db = server::get_db();
  // The empty finished_at is what makes this row count as open. With a filled one the project
  // would have nothing in flight, and its leases could be swept as orphans.
  db.execute("INSERT INTO render_job_attempts (id, job_id, started_at, finished_at, status) VALUES "
             "('old', ?, 'x', '', 'rendering')",
             {id});
  EXPECT_THROW(qr::start_attempt(queue, id), server::LeaseBusyError);
  // The refusal must come before the first write: no event is stored, and the single attempt row
  // is the 'old' one inserted by hand above.
  EXPECT_TRUE(event_names().empty());
  EXPECT_EQ(db.query("SELECT * FROM render_job_attempts").size(), 1u);
  server::release(other);
}

// The batch closes an attempt while a route saves the queue: the close waits
// for that write instead of failing on the rows it read before it.
TEST_F(QueueAttempts, ClosingAnAttemptWaitsForAnotherWriter) {
  ASSERT_TRUE(qr::start_attempt(queue, id));
  {
    // The inner scope ends the writer's life before the checks below read the tables.
    queue_test::ConcurrentWriter route(std::chrono::milliseconds(300));
    EXPECT_NO_THROW(qr::finish_attempt(queue, id, "done"));
  }
  auto db = server::get_db();
  EXPECT_EQ(*db.query_one("SELECT status FROM render_job_attempts WHERE job_id = ?", {id})->text("status"), "done");
  EXPECT_EQ(lease_rows(), 0);
}

TEST_F(QueueAttempts, LeasesOfAProjectWithNoAttemptInFlightAreSwept) {
  ASSERT_TRUE(server::acquire(server::LeaseRequest("proj", "scene", "s1", "crashed-run")));
  ASSERT_TRUE(server::acquire(server::LeaseRequest("other", "scene", "s1", "live-run")));
  // One row goes, the "proj" lease; the lease of "other" survives because the sweep is limited to
  // the project it is given.
  EXPECT_EQ(qr::_sweep_orphaned_node_leases("proj"), 1);
  ASSERT_TRUE(qr::start_attempt(queue, id));  // would be busy on the job lease without the sweep of its node rows
  // The job's own lease exists at this point, so a result of 0 shows it was spared rather than
  // that there was nothing to find.
  EXPECT_EQ(qr::_sweep_orphaned_node_leases("proj"), 0) << "an open attempt protects the project's leases";
  qr::finish_attempt(queue, id, "done");
  EXPECT_EQ(lease_rows(), 1) << "the other project's lease stays";
}

TEST_F(QueueAttempts, MetricsMergeIntoTheOpenAttempt) {
  // Written as try and catch rather than EXPECT_THROW because the message is checked too,
  // including the job id in it.
  try {
    qr::record_attempt_metrics(queue, id, {});
    ADD_FAILURE() << "no attempt is open";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "no active attempt for " + id);
  }
  ASSERT_TRUE(qr::start_attempt(queue, id));
  qr::AttemptMetrics first;
  first.planning_ms = 40;
  first.stage_metrics = json{{"voice", 100}};
  first.state_counts = json{{"cached", 1}, {"by_kind", {{"pip", 1}}}};
  first.bytes_read = 5;
  first.planned_actual = json{{"b", 1}, {"a", 2}};
  qr::record_attempt_metrics(queue, id, first);
  qr::AttemptMetrics second;
  second.planning_ms = 99;
  // "n/a" is deliberately not a number: the merge must carry such a value over as it is instead of
  // trying to add it.
  second.stage_metrics = json{{"voice", 50}, {"digest", "n/a"}};
  second.state_counts = json{{"cached", 2}, {"stale", 1}, {"by_kind", {{"pip", 1}, {"scene", 3}}}};
  second.bytes_read = 7;
  second.digest_ms = 3;
  qr::record_attempt_metrics(queue, id, second);

  const auto row = metrics_row();
  EXPECT_EQ(*row->integer("planning_ms"), 40) << "the first figure wins";
  // Numbers under the same key add up, 100 + 50 = 150, while a key seen only in the second record
  // is taken over.
  EXPECT_EQ(metric_json("stage_metrics"), (json{{"voice", 150}, {"digest", "n/a"}}));
  // The merge goes down into by_kind: pip is 1 + 1 = 2, and scene arrives with its 3.
  EXPECT_EQ(metric_json("state_counts"), (json{{"cached", 3}, {"stale", 1}, {"by_kind", {{"pip", 2}, {"scene", 3}}}}));
  EXPECT_EQ(*row->integer("bytes_read"), 12);
  // The first record left digest_ms unset, so the second one supplies it.
  EXPECT_EQ(*row->integer("digest_ms"), 3);
  // Compared as stored text, so key order and the spaces after colons and commas are part of the
  // expectation. The second record has no planned_actual, and that absence must not erase the
  // first.
  EXPECT_EQ(*row->text("planned_actual"), R"({"a": 2, "b": 1})") << "kept from the first record, keys sorted";
  qr::finish_attempt(queue, id, "done");
}

TEST_F(QueueAttempts, AReusedNodeCountsOnceWhetherPlannedOrNot) {
  ASSERT_TRUE(qr::start_attempt(queue, id));
  // s1 is complete, s2 lacks a reason, and s3 lacks kind, reason and size, so each fallback is met
  // at least once.
  qr::record_planned_nodes(queue, id, json::array({{{"id", "s1"}, {"kind", "scene"}, {"state", "cached"},
                                             {"reason_code", "exact_match"}, {"size_bytes", 100}},
                                            {{"id", "s2"}, {"kind", "scene"}, {"state", "stale"}, {"size_bytes", 30}},
                                            {{"id", "s3"}, {"state", "missing"}}}));
  // Absent reasons are grouped as "unknown", which s2 and s3 share, giving 2; s3 alone has no
  // kind. A node without a size adds no bytes.
  EXPECT_EQ(metric_json("state_counts"),
            (json{{"cached", 1},
                  {"stale", 1},
                  {"missing", 1},
                  {"by_kind", {{"scene", 2}, {"unknown", 1}}},
                  {"by_reason", {{"exact_match", 1}, {"unknown", 2}}}}));
  EXPECT_EQ(*metrics_row()->integer("bytes_reused"), 100);
  // Reused bytes take in only the cached node, 100, but read bytes also include the stale one: 100
  // + 30 = 130.
  EXPECT_EQ(*metrics_row()->integer("bytes_read"), 130);

  qr::record_node_reused(queue, id, "s1", "scene", std::nullopt, std::string("exact_match"), std::nullopt, 100);
  EXPECT_EQ(metric_json("state_counts")["cached"], 1) << "planned as cached: not counted twice";
  EXPECT_EQ(*metrics_row()->integer("bytes_reused"), 100);

  // t1 was not in the plan, so this call has to count it: cached goes from 1 to 2, reused bytes
  // from 100 to 140 and read bytes from 130 to 170. A reason absent here is filed as
  // "unspecified", not as the plan's "unknown".
  qr::record_node_reused(queue, id, "t1", "music_track", std::nullopt, std::nullopt, std::nullopt, 40);
  const json counts = metric_json("state_counts");
  EXPECT_EQ(counts["cached"], 2);
  EXPECT_EQ(counts["by_kind"]["music_track"], 1);
  EXPECT_EQ(counts["by_reason"]["unspecified"], 1);
  EXPECT_EQ(*metrics_row()->integer("bytes_reused"), 140);
  EXPECT_EQ(*metrics_row()->integer("bytes_read"), 170);
  const auto reused = qr::read_events(id).back();
  EXPECT_EQ(reused["event"], "node_reused");
  EXPECT_EQ(reused["outcome"], "cached");
  EXPECT_EQ(reused["bytes"], 40);
  qr::finish_attempt(queue, id, "done");
  EXPECT_EQ(event_names().back(), "render_completed");
}

TEST_F(QueueAttempts, ArtifactsAddTheirSizeAndAGoneEntryKeepsNoRows) {
  e2e::TempDir dir;
  const auto file = dir.path() / "out.mp4";
  // The stream is a temporary, closed and flushed at the end of this statement, so the file has
  // its full 1234 bytes before its size is taken.
  std::ofstream(file) << std::string(1234, 'x');
  ASSERT_TRUE(qr::start_attempt(queue, id));
  qr::record_artifact(queue, id, file.string(), "video");
  // A path with no file behind it still gets an artifact row but adds nothing to bytes_written.
  qr::record_artifact(queue, id, (dir.path() / "missing.mp4").string());
  EXPECT_EQ(*metrics_row()->integer("bytes_written"), 1234);
  auto db = server::get_db();
  EXPECT_EQ(db.query("SELECT * FROM render_job_artifacts WHERE job_id = ?", {id}).size(), 2u);

  // Removed while it ran: the closing writes find no rows and fail nothing.
  queue.clear();
  // With the entry gone this call must pass quietly, just as the close after it must.
  qr::record_artifact(queue, id, file.string(), "video");
  EXPECT_NO_THROW(qr::finish_attempt(queue, id, "done"));
  EXPECT_TRUE(db.query("SELECT * FROM render_job_events WHERE job_id = ?", {id}).empty());
  EXPECT_EQ(lease_rows(), 0);
}

TEST_F(QueueAttempts, LegacyEventRowsReadAsVersionOne) {
  auto db = server::get_db();
  // Three older shapes of message: plain text, NULL, and JSON whose version is not 1.
  db.execute("INSERT INTO render_job_events (id, job_id, created_at, event_type, message) VALUES "
             "('a', ?, '2026-01-01T00:00:00+00:00', 'started', 'plain text'), "
             "('b', ?, '2026-01-01T00:00:01+00:00', 'ended', NULL), "
             "('c', ?, '2026-01-01T00:00:02+00:00', 'odd', '{\"version\": 2, \"x\": 1}')",
             {id, id, id});
  const auto events = qr::read_events(id);
  ASSERT_EQ(events.size(), 3u);
  // Comparing the dump pins the order of the keys as well as their values; a JSON type that sorts
  // its keys would put created_at first.
  EXPECT_EQ(events[0].dump(), R"({"id":"a","created_at":"2026-01-01T00:00:00+00:00","version":1,"render_id":")" +
                                  id + R"(","event":"started","message":"plain text"})");
  // A NULL message leaves the key out instead of giving an empty or null value.
  EXPECT_FALSE(events[1].contains("message"));
  // JSON of another version is not unpacked into event fields; the whole text is handed over as
  // the message.
  EXPECT_EQ(events[2]["message"], R"({"version": 2, "x": 1})");
}

// Half a millisecond goes to the even neighbour: 0.5 gives 0 and 1.5 gives 2. Offsets are applied
// before subtracting, so 05:30 at +05:30 is midnight UTC and the gap is 2000. A reversed pair or
// an unreadable time gives 0 instead of an error.
TEST(QueueAttemptHelpers, ElapsedMillisecondsRoundHalfToEvenAndNeverGoNegative) {
  const std::vector<std::tuple<std::string, std::string, int64_t>> cases = {
      {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:01.250000+00:00", 1250},
      {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00.000500+00:00", 0},
      {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00.001500+00:00", 2},
      {"2026-01-01T05:30:00+05:30", "2026-01-01T00:00:02+00:00", 2000},
      {"2026-01-01T00:00:05+00:00", "2026-01-01T00:00:00+00:00", 0},
      {"junk", "2026-01-01T00:00:00+00:00", 0},
  };
  for (const auto& [a, b, ms] : cases) EXPECT_EQ(qr::_elapsed_ms(a, b), ms) << a << " " << b;
}

TEST(QueueAttemptHelpers, TheCollectorTimesStagesFromMarkedLines) {
  double now = 10.0;
  // The clock is passed in and reads the local variable by reference, so each assignment to now
  // moves time without any waiting.
  qr::AttemptMetricsCollector collector([&] { return now; });
  now = 10.2;
  collector.observe_line("loading project");  // no marker: nothing starts
  now = 10.5;
  collector.observe_line("Voice: speaking scene 1");
  now = 11.0;
  collector.observe_line("speak scene 2");  // same stage keeps running
  now = 12.0;
  collector.observe_line("Hashing inputs");
  now = 12.25;
  collector.observe_line("tts again");
  now = 12.5;
  // Finishing closes the stage still running. Planning is the time up to the first marked line,
  // 10.0 to 10.5. Voice runs 10.5 to 12.0 and again 12.25 to 12.5, so 1500 + 250 = 1750; digest
  // has the 250 between them.
  const auto [planning, totals] = collector.finish();
  EXPECT_EQ(planning, 500);
  EXPECT_EQ(totals, (std::map<std::string, int64_t>{{"voice", 1750}, {"digest", 250}}));

  // Matching ignores case, and the order of the rules counts: "Warm up the voice" fits two stages
  // and must go to model_warmup.
  const std::vector<std::pair<std::string, std::optional<std::string>>> stages = {
      {"Model warm-up done", "model_warmup"}, {"lip-sync pass", "lipsync"},  {"ffprobe output", "validation"},
      {"normalizing audio", "normalization"}, {"concat list", "assembly"},   {"QC report", "qc"},
      {"Warm up the voice", "model_warmup"},  {"render preview", "preview"}, {"nothing here", std::nullopt},
  };
  for (const auto& [line, stage] : stages) EXPECT_EQ(qr::AttemptMetricsCollector::stage_for_line(line), stage) << line;

  // A collector that saw no line at all must still finish, with zero planning time under a clock
  // that stands still.
  qr::AttemptMetricsCollector idle([] { return 3.0; });
  EXPECT_EQ(idle.finish().first, 0);
}

}  // namespace
