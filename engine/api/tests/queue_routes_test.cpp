// The queue routes on a real store database: the view with its labels and
// live renders, the add rules, re-run, events, reorder, start and stop,
// the schedule, removal and clearing, and the status stream.
#include "api/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "jobs/tests/campaign_fixture.h"
#include "server/tests/queue_test_support.h"
#include "server/db.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "server/render_child_testing.h"
#include "server/render_runtime.h"
#include "server/queue_attempts.h"
#include "server/tests/fresh_renders.h"
#include "tessarine_shared/http_app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace qr = server::queue_runtime;
namespace rr = server::render_runtime;
namespace projects = server::projects;
using nlohmann::json;

// Static initialisation runs this call before the first test, because SetUp already goes to the
// store database through get_db.
const bool queue_routes_env_registered = campaign_test::use_campaign_environment();

// Keeps a streamed answer whole; its waits do not sleep.
class Collected : public tessarine_shared::StreamWriter {
 public:
  // Writes never fail and open() stays true, so nothing on this side ends a stream. The route has
  // to finish by itself, or call() would hang.
  bool write(std::string_view data) override {
    text.append(data);
    return true;
  }
  bool open() const override { return true; }
  bool wait_for(std::chrono::milliseconds) override { return true; }
  std::string text;
};

// A streamed answer fills only stream and leaves body null. A plain one fills body and leaves
// stream empty.
struct QueueRoutesAnswer {
  int status = 0;
  json body;
  std::string stream;
};

// Each test gets a new fixture object, and with it a new queue, render runtime and app, but the
// database outlives them all. SetUp therefore empties the tables that the tests share. Projects
// are not deleted, so tests create their own and address them by the id they get back.
class QueueRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = server::get_db();
    // The rows have to go before save() and restart_renders(), so that the empty queue is written
    // over clean tables and the new render runtime finds nothing left from the test before.
    db.exec_script(
        "DELETE FROM render_jobs; DELETE FROM render_state; DELETE FROM render_wait_queue; "
        "DELETE FROM render_queue_settings; DELETE FROM music_tracks;");
    queue.save();
    // This also builds the app for the first time; call() dereferences app and cannot be used
    // earlier.
    restart_renders();
    project = new_project("Launch film");
    // Three effects for three outcomes: a picture-in-picture with 60 characters of text, more than
    // a label shows; one whose text is only blanks; and a lower third, which the add route
    // refuses.
    set_document(project, {{"effects_tracks",
                            json::array({{{"id", "pip00001aaaa"},
                                          {"kind", "talking_head_pip"},
                                          {"text", std::string(60, 'w')},
                                          {"start", 0},
                                          {"duration", 2}},
                                         {{"id", "blankpip"}, {"kind", "talking_head_pip"}, {"text", "  "}, {"start", 0},
                                          {"duration", 2}},
                                         {{"id", "lt1"}, {"kind", "lower_third"}, {"start", 0}, {"duration", 2}}})}});
    // One track is ready and named, the other failed and has no name, so that status and label can
    // be told apart for both.
    server::music::_write({{"id", "track123456789"}, {"name", "Bed"}, {"status", "ready"}});
    server::music::_write({{"id", "trackfailing"}, {"status", "error"}});
  }
  // Shutting down here stops the queue while the app, the batch threads and the renders still
  // exist; the members are destroyed only after TearDown.
  void TearDown() override { queue.shutdown(); }
  std::string new_project(const std::string& name) {
    server::models::CreateProjectRequest req;
    req.name = name;
    return projects::create_project(req).meta.id;
  }
  void set_document(const std::string& id, const json& fields) {
    projects::update_project(id, base::validate<server::models::UpdateProjectRequest>(fields));
  }
  // Sends one request straight into the app, without a socket. A null body is not sent at all,
  // which is different from sending the JSON text null.
  QueueRoutesAnswer call(const std::string& method, const std::string& target, const json& body = nullptr) {
    tessarine_shared::Request r;
    r.method = method;
    tessarine_shared::set_target(r, target);
    if (!body.is_null()) r.body = body.dump();
    auto res = app->handle(r);
    QueueRoutesAnswer a;
    a.status = res.status;
    // A streamed answer produces its text only when its function is run, so it is run to its end
    // here, and call() returns once the stream is over.
    if (res.stream) {
      Collected collected;
      res.stream(collected);
      a.stream = collected.text;
    } else if (!res.body.empty()) {
      // With exceptions turned off, a body that is not JSON becomes a discarded value, and the
      // test fails on its own expectation instead of on a parse error.
      a.body = json::parse(res.body, nullptr, false);
    }
    res.finish(false);
    return a;
  }
  json items() { return call("GET", "/api/queue").body["items"]; }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& item : items()) out.push_back(item["id"]);
    return out;
  }

  // The next engine process's renders, and the routes on them.
  void restart_renders() {
    // The old routes were built on *renders, so the app is dropped before that runtime is
    // replaced. The new app then gets the new runtime, while queue and batches carry on unchanged.
    app.reset();
    renders.restart();
    app = std::make_unique<tessarine_shared::HttpApp>("t", "0");
    app->include_router(api::queue_router(queue, *renders, batches), "/api");
  }

  // The order of these members matters: renders is built from queue, and app refers to the three
  // above it. Members are destroyed in reverse, so the routes go first and the queue last.
  qr::QueueRuntime queue;
  render_test::FreshRenders renders{queue};
  jobs::queue_run::BatchThreads batches;
  std::unique_ptr<tessarine_shared::HttpApp> app;
  std::string project;
};

// The rules on repeats differ by kind. A project is queued once however often it is named, a track
// gets an entry for each mention, and a batch drops repeated effect ids within itself.
TEST_F(QueueRoutes, AddingFollowsTheRulesOfEachKindAndLabelsTheEntries) {
  auto added = call("POST", "/api/queue",
                    {{"project_ids", {project, project}},
                     {"track_ids", {"track123456789", "track123456789", "trackfailing"}},
                     {"pip_effects", {{{"project_id", project}, {"effect_id", "pip00001aaaa"}},
                                      {{"project_id", project}, {"effect_id", "blankpip"}}}},
                     {"pip_batches", {{{"project_id", project}, {"effect_ids", {"pip00001aaaa", "pip00001aaaa", "blankpip"}}}}}});
  ASSERT_EQ(added.status, 201) << added.body;
  const json& list = added.body["items"];
  // One project, three tracks, two single effects and one batch make seven: the second mention of
  // the project adds nothing.
  ASSERT_EQ(list.size(), 7u);
  struct Expected {
    std::string type, label, status;
  };
  // Labels cut long values. The effect id pip00001aaaa shows its first 8 characters, and its text
  // 48 of the 60 letters. Blank text leaves out the dash as well. The batch counts 2 because its
  // three ids hold one repeat. A music entry takes its status from the track, so a ready track is
  // done from the start.
  const std::vector<Expected> expected = {
      {"project", "Launch film", "pending"},
      {"music", "Bed", "done"},  // the track is ready
      {"music", "Bed", "done"},
      {"music", "Untitled Track", "error"},
      {"pip", "PIP pip00001 \xE2\x80\x94 " + std::string(48, 'w'), "pending"},
      {"pip", "PIP blankpip", "pending"},
      {"pip_batch", "Launch film \xE2\x80\x94 2 PIPs (render & sync)", "pending"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(list[i]["job_type"], expected[i].type) << i;
    EXPECT_EQ(list[i]["label"], expected[i].label) << i;
    EXPECT_EQ(list[i]["status"], expected[i].status) << i;
    EXPECT_EQ(list[i]["position"], i);
  }
  // The same track queued twice gives two separate entries, which can be moved or removed one by
  // one because their ids differ.
  EXPECT_NE(list[1]["id"], list[2]["id"]);
  EXPECT_EQ(list[4]["effect_id"], "pip00001aaaa");
  EXPECT_EQ(queue.snapshot().entries[6]["effect_ids"], json({"pip00001aaaa", "blankpip"}));
  // A second call adds no second entry for the project.
  EXPECT_EQ(call("POST", "/api/queue", {{"project_ids", {project}}}).body["items"].size(), 7u);
  // A track deleted since it was queued is named by its id.
  auto db = server::get_db();
  // Name and status are looked up when the queue is read, not kept from the time of adding.
  // Without its row, trackfailing falls back to the first 8 characters of its id, and its status
  // from error to pending.
  db.execute("DELETE FROM music_tracks WHERE id = 'trackfailing'");
  EXPECT_EQ(items()[3]["label"], "Track trackfai");
  EXPECT_EQ(items()[3]["status"], "pending");
}

// A body is taken whole or not at all. The first and last cases pair a valid project with a bad
// track or effect, and the project must not be queued either.
TEST_F(QueueRoutes, ARefusedBodyAddsNothing) {
  struct Case {
    json body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{{"project_ids", {project}}, {"track_ids", {"missing"}}}, 404, "Music track 'missing' not found"},
      {{{"pip_effects", {{{"project_id", "nope"}, {"effect_id", "x"}}}}}, 404, "Project not found"},
      {{{"pip_effects", {{{"project_id", project}, {"effect_id", "x"}}}}}, 404, "Effect 'x' not found in project"},
      {{{"pip_effects", {{{"project_id", project}, {"effect_id", "lt1"}}}}}, 400,
       "Only talking_head_pip effects can be queued"},
      {{{"project_ids", {project}}, {"pip_batches", {{{"project_id", project}, {"effect_ids", {"pip00001aaaa", "lt1"}}}}}},
       400, "Only talking_head_pip effects can be queued"},
  };
  for (const auto& c : cases) {
    const auto answer = call("POST", "/api/queue", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body["detail"], c.detail) << c.body;
    EXPECT_TRUE(items().empty()) << c.body;
  }
  // An empty effect list already fails the validation of the body. Such a refusal carries a list
  // as its detail, where the cases above carry a plain string.
  const auto invalid = call("POST", "/api/queue", {{"pip_batches", {{{"project_id", project}, {"effect_ids", json::array()}}}}});
  EXPECT_EQ(invalid.status, 422);
  EXPECT_TRUE(invalid.body["detail"].is_array());
}

// With the queue as project, other, track, listing the track gives track, project, other. Listing
// other by its project id then gives other, track, project. Entries that are not listed keep their
// order behind the listed ones, and unknown ids are passed over.
TEST_F(QueueRoutes, ReorderPutsTheListedEntriesFirst) {
  const auto other = new_project("Other");
  call("POST", "/api/queue", {{"project_ids", {project, other}}, {"track_ids", {"track123456789"}}});
  auto before = ids();
  auto answer = call("POST", "/api/queue/reorder", {{"entry_ids", {before[2], "not-queued"}}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(ids(), (std::vector<std::string>{before[2], before[0], before[1]}));
  call("POST", "/api/queue/reorder", {{"entry_ids", json::array()}, {"project_ids", {other, "none"}}});
  EXPECT_EQ(ids(), (std::vector<std::string>{before[1], before[2], before[0]}));
}

TEST_F(QueueRoutes, ReRunClearsTheResultUnlessTheEntryIsRendering) {
  call("POST", "/api/queue", {{"project_ids", {project}}});
  const std::string id = ids()[0];
  EXPECT_EQ(call("POST", "/api/queue/nope/rerender").status, 404);
  // The result is held in two places, on the project and on the queue entry. Both are set to done
  // here, so that the end of the test can show both cleared.
  projects::set_render_status(project, "done");
  queue.set_result(id, "done");
  // The test takes the run itself and makes this entry the current one, so the entry counts as
  // rendering until end_run() without any render being started.
  ASSERT_EQ(queue.claim_run([] { return false; }).outcome, qr::Claim::claimed);
  ASSERT_EQ(queue.begin_entry(id), qr::EntryTurn::go);
  auto busy = call("POST", "/api/queue/" + id + "/rerender");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["detail"], "Entry is currently rendering");
  queue.end_run();
  auto again = call("POST", "/api/queue/" + id + "/rerender");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["items"][0]["status"], "pending");
  EXPECT_EQ(projects::load_project(project).meta.render_status, "idle");
}

TEST_F(QueueRoutes, EventsComeFromTheStoredRows) {
  call("POST", "/api/queue", {{"track_ids", {"track123456789"}}});
  const std::string id = ids()[0];
  EXPECT_EQ(call("GET", "/api/queue/unknown/events").body["detail"], "Queue entry not found");
  // One attempt, started and finished directly on the queue, is enough to produce the four events
  // counted below; no render takes part.
  qr::start_attempt(queue, id);
  qr::finish_attempt(queue, id, "done");
  const auto answer = call("GET", "/api/queue/" + id + "/events");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["version"], 1);
  EXPECT_EQ(answer.body["render_id"], id);
  EXPECT_EQ(answer.body["events"].size(), 4u);
}

// Start is refused for three reasons in turn: an empty queue, a render outside the batch, and a
// batch already running. No start succeeds here, so no batch thread is launched.
TEST_F(QueueRoutes, StartStopRemoveAndClearRefuseWhatTheyMust) {
  auto empty = call("POST", "/api/queue/start");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body["detail"], "Queue is empty");
  call("POST", "/api/queue", {{"project_ids", {project}}, {"track_ids", {"track123456789"}}});

  auto db = server::get_db();
  const auto other = new_project("Interactive");
  // The row stands for a render of a project that is not in the queue. It still blocks the start,
  // since a batch has to wait for a render in progress.
  db.execute("INSERT INTO render_state (project_id, status, started_at) VALUES (?, 'rendering', ?)",
             {other, static_cast<double>(std::time(nullptr))});
  auto active = call("POST", "/api/queue/start");
  EXPECT_EQ(active.status, 409);
  EXPECT_EQ(active.body["detail"], "A render is in progress \xE2\x80\x94 start the queue when it has finished");
  db.execute("DELETE FROM render_state");
  // The row is gone, but the render runtime in use has seen it. A new one begins from the emptied
  // table.
  restart_renders();

  // The run is claimed without a thread behind it, so it stays running until end_run() below and
  // the refusals do not depend on timing.
  ASSERT_EQ(queue.claim_run([] { return false; }, false).outcome, qr::Claim::claimed);
  EXPECT_EQ(call("POST", "/api/queue/start").body["detail"], "Batch already running");
  auto refused = call("POST", "/api/queue/clear");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["detail"], "Batch is running \xE2\x80\x94 stop it before clearing the queue");
  // Stopping only leaves a request. The answer still says running, because the claim is held until
  // the batch itself ends the run.
  auto stopping = call("POST", "/api/queue/stop");
  EXPECT_EQ(stopping.body["running"], true);
  EXPECT_TRUE(queue.stop_requested());
  EXPECT_EQ(queue.progress(0).lines.back(), "Stop requested; queue list preserved");
  queue.end_run();
  EXPECT_EQ(call("POST", "/api/queue/stop").body["running"], false);

  const auto before = ids();
  // Removing an unknown id answers 204 like a real removal and leaves the queue as it was, so
  // repeating a delete does no harm.
  EXPECT_EQ(call("DELETE", "/api/queue/unknown").status, 204);
  EXPECT_EQ(ids(), before);
  EXPECT_EQ(call("DELETE", "/api/queue/" + before[0]).status, 204);
  EXPECT_EQ(ids(), std::vector<std::string>{before[1]});
  auto cleared = call("POST", "/api/queue/clear");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_TRUE(cleared.body["items"].empty());
  EXPECT_EQ(cleared.body["running"], false);
  EXPECT_TRUE(cleared.body["current_project_id"].is_null());
}

// A running batch writes its attempts and events while the user edits the
// queue: each change waits for the batch's write instead of failing.
TEST_F(QueueRoutes, ChangesWaitForTheBatchsWritesToTheDatabase) {
  struct Case {
    const char* method;
    const char* target;
    json body;
    int status;
  } cases[] = {
      {"POST", "/api/queue", {{"project_ids", {"placeholder"}}}, 201},
      {"POST", "/api/queue/schedule", {{"at", "09:05"}}, 200},
      {"DELETE", "/api/queue/schedule", nullptr, 204},
  };
  for (auto& c : cases) {
    // The DELETE case has a null body, for which contains() is simply false, and call() then sends
    // no body.
    if (c.body.contains("project_ids")) c.body["project_ids"] = {project};
    // The writer is built inside the loop, so each of the three changes meets a new one, and it
    // lives until the answer has been checked.
    queue_test::ConcurrentWriter batch(std::chrono::milliseconds(300));
    const auto answer = call(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << ": " << answer.body;
  }
  // The statuses alone do not show that the changes were stored. The project's entry must be
  // there, and the schedule set by the second case must be gone after the third.
  EXPECT_EQ(ids().size(), 1u);
  EXPECT_TRUE(call("GET", "/api/queue").body["scheduled_at"].is_null());
}

// 12:60 has the right shape but no such minute exists, so it is refused. A leading blank is
// accepted, and the text is kept exactly as sent, here and after a restart.
TEST_F(QueueRoutes, TheScheduleIsStoredAsSentArmedAndCancelled) {
  EXPECT_EQ(call("POST", "/api/queue/schedule", {{"at", "12:60"}}).body["detail"], "at must be HH:MM format");
  auto set = call("POST", "/api/queue/schedule", {{"at", " 9:05"}});
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, (json{{"scheduled_at", " 9:05"}}));
  EXPECT_TRUE(queue.scheduler().next_run(qr::BATCH_JOB_ID).has_value());

  // A restart reads it back and re-arms it; adding keeps it stored.
  {
    // A second runtime on the same database plays the restarted process. The time it reports was
    // not handed over by the fixture's queue object, so it has to come from the stored settings.
    qr::QueueRuntime restarted;
    restarted.startup([] {});
    EXPECT_EQ(restarted.snapshot().scheduled_at, " 9:05");
    EXPECT_TRUE(restarted.scheduler().next_run(qr::BATCH_JOB_ID).has_value());
    restarted.shutdown();
  }
  EXPECT_EQ(call("GET", "/api/queue").body["scheduled_at"], " 9:05");
  call("POST", "/api/queue", {{"project_ids", {project}}});
  auto db = server::get_db();
  // The column is read directly, because the route could still answer from memory after adding an
  // entry had wiped the stored time.
  EXPECT_EQ(*db.query_one("SELECT scheduled_at FROM render_queue_settings WHERE id = 1")->text("scheduled_at"),
            " 9:05");

  // "schedule" is never taken for an entry id.
  EXPECT_EQ(call("DELETE", "/api/queue/schedule").status, 204);
  EXPECT_EQ(ids().size(), 1u);
  EXPECT_TRUE(call("GET", "/api/queue").body["scheduled_at"].is_null());
  // Cancelling has to clear the stored time and also disarm the job, or the batch would still
  // start at the old time. A second cancel finds nothing and answers 204 too.
  EXPECT_FALSE(queue.scheduler().next_run(qr::BATCH_JOB_ID));
  EXPECT_EQ(call("DELETE", "/api/queue/schedule").status, 204);
}

// Renders started outside the batch are listed after its entries, running ones first and then
// waiting ones, with positions that count on from the batch.
TEST_F(QueueRoutes, LiveRendersFollowTheBatchEntries) {
  const auto scoped = new_project("Scoped");
  const auto waiting = new_project("Waiting");
  auto db = server::get_db();
  const double now = static_cast<double>(std::time(nullptr));
  db.execute("INSERT INTO render_state (project_id, status, started_at, scope_kind, scope_id) VALUES "
             "(?, 'rendering', ?, 'effect', 'e7'), (?, 'rendering', ?, 'project', NULL)",
             {scoped, now, project, now});
  // The scoped project is now both rendering and waiting, and it must show once, as rendering.
  // With the batch's own project also shown once, the list has three items: the batch entry,
  // Scoped and Waiting.
  renders->enqueue(waiting);
  renders->enqueue(scoped);
  call("POST", "/api/queue", {{"project_ids", {project}}});  // this project's render is the batch's
  const json list = items();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["id"], "live:" + scoped);
  EXPECT_EQ(list[1]["status"], "rendering");
  EXPECT_EQ(list[1]["label"], "Scoped \xE2\x80\x94 effect: e7");
  EXPECT_EQ(list[1]["position"], 1);
  EXPECT_EQ(list[2]["id"], "live-queued:" + waiting);
  EXPECT_EQ(list[2]["status"], "pending");
  EXPECT_EQ(list[2]["label"], "Waiting");
  renders->dequeue(waiting);
  renders->dequeue(scoped);
}

// No batch is running, so the stream sends the kept log lines, then one state, then done, and
// ends. The comparison is on the raw text, so the spaces inside the JSON and the blank line that
// closes each event count as well.
TEST_F(QueueRoutes, TheStatusStreamSendsTheLastBatchThenEnds) {
  call("POST", "/api/queue", {{"track_ids", {"track123456789"}}});
  queue.log("first line");
  queue.log("\xE2\x9C\x93 x done");
  const auto answer = call("GET", "/api/queue/status");
  EXPECT_EQ(answer.stream,
            "event: log\ndata: first line\n\n"
            "event: log\ndata: \xE2\x9C\x93 x done\n\n"
            "event: state\ndata: {\"running\": false, \"current_project_id\": null, \"queue_length\": 1}\n\n"
            "event: done\ndata: batch complete\n\n");
}

}  // namespace
