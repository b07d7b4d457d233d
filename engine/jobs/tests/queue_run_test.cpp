// The batch run loop over real render children (the fake render child
// playing a scripted plan) on a real store database: the entry types with
// their commands, results, events and render states, Stop, the fence, busy
// leases, removed entries and the single-render rule in both directions.
#include "jobs/queue_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/record.h"
#include "completion_hold.h"
#include "campaign_fixture.h"
#include "server/tests/queue_test_support.h"
#include "server/db.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "server/render_child_testing.h"
#include "server/render_history.h"
#include "server/render_leases.h"
#include "server/render_runtime.h"
#include "server/tests/fresh_renders.h"
#include "server/render_state.h"
#include "server/queue_attempts.h"
#include "jobs/render_stream.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace qr = server::queue_runtime;
namespace rr = server::render_runtime;
namespace run = jobs::queue_run;
namespace projects = server::projects;
using nlohmann::json;

// A namespace-scope initialiser runs before main enters the tests, so the environment call is made
// before a fixture touches the database or a project folder. The bool exists to give that call
// somewhere to run.
const bool queue_run_env_registered = campaign_test::use_campaign_environment();
const fs::path FAKE_CHILD = fs::path(Q_BIN_DIR) / "standin-render-child";

// The clip is made on first use and shared by the tests after it: the function-local static runs
// the encoder once per process. It lives in the temporary home, not in a fixture's scratch folder,
// so it outlasts the test that first asked for it.
const fs::path& clip() {
  static const fs::path path = [] {
    const fs::path out = e2e::use_temporary_home() / "fixtures" / "queue-clip.mp4";
    fs::create_directories(out.parent_path());
    base::ProcessSpec spec;
    // One second of 64x64 video at 10 frames a second with a tone: real media with both streams,
    // yet quick to encode.
    spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=64x64:r=10", "-f", "lavfi",
                 "-i", "sine=frequency=440:sample_rate=8000", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                 "-c:a", "aac", "-shortest", out.string()};
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // lambda that returns a path.
    EXPECT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);
    return out;
  }();
  return path;
}

// Polls about every 10 ms and hands back the outcome, so the caller chooses between EXPECT and
// ASSERT. The deadline is checked between calls and does not cut short a test() that is slow
// itself.
bool eventually(const std::function<bool()>& test, int seconds = 30) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (test()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return test();
}

// Each test gets its own queue, render runtime and scratch folder, but the database is shared, so
// SetUp has to empty it. Tests script the child with plan(), queue entries with enqueue(), run the
// batch on its own thread and then read back the log, results, events and rows.
class QueueRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members are constructed before SetUp runs, so the render runtime already exists when
    // these rows go. The queue is saved and the renders restarted after the delete, so that
    // neither carries on from what an earlier test stored.
    auto db = server::get_db();
    db.exec_script(
        "DELETE FROM render_jobs; DELETE FROM render_node_leases; DELETE FROM render_state; "
        "DELETE FROM render_wait_queue; DELETE FROM render_history;");
    queue.save();
    renders.restart();
    project = new_project("Queue");
    ::setenv("STANDIN_RENDER_CHILD_LOG", (scratch.path() / "argv.log").c_str(), 1);
    // A child started without a further plan() call has no steps and exits 0.
    plan({}, 0);
  }
  // No entry is left for another test's start of the batch to run.
  void TearDown() override {
    // Waits before the variables are unset, because a batch still running may yet start a child
    // that needs its plan and its log path.
    EXPECT_TRUE(eventually([&] { return !running(); }, 120));
    ::unsetenv("STANDIN_RENDER_CHILD_PLAN");
    ::unsetenv("STANDIN_RENDER_CHILD_LOG");
  }
  std::string new_project(const std::string& name) {
    server::models::CreateProjectRequest req;
    req.name = name;
    return projects::create_project(req).meta.id;
  }
  // One plan file serves the children of a batch, whatever their entry type; a later call replaces
  // it for children started afterwards. The stream is a temporary, closed at the end of its
  // statement, so the file is complete before the variable names it. An empty {} for steps is
  // written as JSON null, not as an empty array.
  void plan(const json& steps, int exit_code) {
    const fs::path file = scratch.path() / "plan.json";
    std::ofstream(file) << json{{"steps", steps}, {"exit", exit_code}}.dump();
    ::setenv("STANDIN_RENDER_CHILD_PLAN", file.c_str(), 1);
  }
  void set_document(const std::string& id, const json& fields) {
    projects::update_project(id, base::validate<server::models::UpdateProjectRequest>(fields));
  }
  void with_pips(const std::vector<std::string>& ids) {
    json clips = json::array();
    for (const auto& id : ids)
      clips.push_back({{"id", id}, {"kind", "talking_head_pip"}, {"start", 0}, {"duration", 2}});
    set_document(project, {{"effects_tracks", clips}});
  }
  // The returned id is the key by which the tests find the entry again in results, events,
  // attempts, leases and log lines.
  std::string enqueue(const std::string& type, const json& fields) {
    const auto job = qr::new_job(type, fields);
    queue.add({}, {job});
    return job["id"];
  }
  // One JSON array per child started, in start order. The file is added to for the whole test, so
  // the count spans batches: two entries run twice give 4. If no child has started there is no
  // file, and the list is empty.
  std::vector<json> argvs() {
    std::vector<json> out;
    std::ifstream in(scratch.path() / "argv.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> log() { return queue.progress(0).lines; }
  // Compares whole lines, not substrings: marks, ids and reasons must match to the character.
  bool logged(const std::string& line) {
    const auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // nullopt means the entry has no verdict, which the tests expect of stopped, unreached and
  // removed entries. It is distinct from "error".
  std::optional<std::string> result(const std::string& id) {
    const auto results = queue.snapshot().results;
    auto it = results.find(id);
    if (it == results.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> events(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : qr::read_events(id)) out.push_back(e["event"]);
    return out;
  }
  rr::RenderStatus state(const std::string& id) { return renders->status_snapshot(id); }
  // The status stored with the project, which can differ from the runtime's state(): after a
  // successful single pip entry the runtime says "done" while the project says "idle".
  std::string render_status(const std::string& id) { return projects::load_project(id).meta.render_status; }
  bool running() { return queue.running(); }
  // A failed ASSERT in here returns from this helper alone; the calling test carries on with its
  // own checks.
  void start_and_wait() {
    ASSERT_EQ(run::start_batch(queue, *renders, batches), run::StartRefusal::none);
    ASSERT_TRUE(eventually([&] { return !running(); }, 120));
  }
  // Counts rows per entry. A rerun adds a row instead of reusing the old one, and an entry skipped
  // before its attempt has none.
  int attempts(const std::string& id) {
    auto db = server::get_db();
    return static_cast<int>(db.query("SELECT * FROM render_job_attempts WHERE job_id = ?", {id}).size());
  }
  fs::path dir() { return projects::_project_dir(project); }

  // Declaration order matters, since members are destroyed in reverse. The executable override and
  // the scratch folder outlive the batch threads that use them, and the queue outlives the
  // renders, which are built on a reference to it.
  server::render_child::ScopedRenderExecutable exe{FAKE_CHILD};
  e2e::TempDir scratch;
  std::string project;
  qr::QueueRuntime queue;
  render_test::FreshRenders renders{queue};
  // After the renders: a batch still running ends before they do.
  run::BatchThreads batches;
};

// The space after the last hex escape also ends it: an escape takes in as many hex digits as
// follow, so a letter from a to f placed there would become part of it.
const std::string DONE = "\xE2\x9C\x93 ";
const std::string FAIL = "\xE2\x9C\x97 ";

TEST_F(QueueRun, MusicThenProjectEachWithItsCommandAttemptAndEventsAndASecondBatchRunsBothAgain) {
  fs::create_directories(dir() / "work");
  // Exactly 77 bytes, the size the project's node_reused event has to report further down.
  std::ofstream(dir() / "work" / "music_t1.wav") << std::string(77, 'a');
  // Both entries play this same script. The cached line is what produces the node_reused event,
  // and the copy step gives the project render a real output file to complete with.
  plan({{{"line", "voice: speaking"}},
        {{"line", "  skip track music (cached) t1"}},
        {{"line", "Assemble master"}},
        {{"line", "  effects preparing voiceover vo @ 0.5s"}},
        {{"copy", {clip().string(), "{output}"}}}},
       0);
  const auto music = enqueue("music", {{"track_id", "t1"}});
  const auto render = enqueue("project", {{"project_id", project}});
  start_and_wait();

  // The first two arguments are the program and the mode switch, so the command comparisons start
  // at index 2.
  const auto args = argvs();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0][1], "--quorvane-marketing");
  EXPECT_EQ(std::vector<std::string>(args[0].begin() + 2, args[0].end()),
            (std::vector<std::string>{"marketing", "music-generate", "--track-id", "t1"}));
  EXPECT_EQ(std::vector<std::string>(args[1].begin() + 2, args[1].end()),
            (std::vector<std::string>{"marketing", "render", "--project-id", project, "--assets",
                                      (dir() / "assets").string(), "--output", (dir() / "output.mp4").string()}));
  for (const auto& id : {music, render}) {
    EXPECT_EQ(result(id), "done") << id;
    EXPECT_TRUE(logged(DONE + id + " done")) << id;
    // With four or more names the first two and the last two cannot overlap. What comes between
    // them is left open, since the node_reused event falls there.
    const auto names = events(id);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
              (std::vector<std::string>{"plan_created", "node_started"}));
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"node_completed", "render_completed"}));
  }
  // The reused track: no size without a project folder, its file's size with one.
  auto reused = [&](const std::string& id) {
    for (const auto& e : qr::read_events(id))
      if (e["event"] == "node_reused") return json(e);
    return json();
  };
  // The kind is checked first because the lambda returns null when there is no such event, and
  // null would pass the "no bytes" check below.
  EXPECT_EQ(reused(music)["kind"], "music_track");
  EXPECT_EQ(reused(music)["reason"], "exact_match");
  EXPECT_FALSE(reused(music).contains("bytes"));
  EXPECT_EQ(reused(render)["bytes"], 77);

  const auto st = state(project);
  EXPECT_EQ(st.status, "done");
  // The later line about effects and a voiceover does not move the stage on: it is still the one
  // the "Assemble master" line set.
  EXPECT_EQ(st.stage, "assemble");
  EXPECT_EQ(render_status(project), "done");
  std::ifstream console(rr::log_path(dir()));
  std::string first;
  std::getline(console, first);
  EXPECT_EQ(first, "voice: speaking");
  auto db = server::get_db();
  const auto artifact = db.query_one("SELECT * FROM render_job_artifacts WHERE job_id = ?", {render});
  ASSERT_TRUE(artifact);
  EXPECT_EQ(*artifact->text("kind"), "video");
  const auto metrics = db.query_one("SELECT * FROM render_job_metrics WHERE job_id = ?", {render});
  EXPECT_GT(*metrics->integer("bytes_written"), 0);
  // The column holds JSON text; parsing it makes the comparison independent of key order and
  // spacing.
  EXPECT_EQ(json::parse(*metrics->text("planned_actual")),
            (json{{"planned_outcome", "done"}, {"actual_outcome", "done"}, {"matched", true}}));
  EXPECT_TRUE(json::parse(*metrics->text("stage_metrics")).contains("voice"));

  // Every batch runs every entry again, each with a new attempt.
  start_and_wait();
  // Two batches of two entries: four children in the log, two attempts for each entry.
  EXPECT_EQ(argvs().size(), 4u);
  EXPECT_EQ(attempts(music), 2);
  EXPECT_EQ(attempts(render), 2);
  EXPECT_EQ(result(music), "done");
}

TEST_F(QueueRun, StopDuringTheSecondOfThreeLeavesTheRestPendingAndNoChild) {
  const fs::path token = scratch.path() / "go";
  // The child takes the token as it passes, so one token lets one child through and the next
  // blocks at the same step.
  plan({{{"line", "started"}}, {{"take_file", token.string()}}}, 0);
  std::vector<std::string> ids;
  for (const char* track : {"a", "b", "c"}) ids.push_back(enqueue("music", {{"track_id", track}}));
  ASSERT_EQ(run::start_batch(queue, *renders, batches), run::StartRefusal::none);
  std::ofstream(token) << "1";  // lets the first child finish
  // The second "started" shows that the second child is running and now held at the token, so the
  // stop lands in the middle of its entry.
  ASSERT_TRUE(eventually([&] {
    const auto lines = log();
    return std::count(lines.begin(), lines.end(), std::string("started")) == 2;
  }));
  std::shared_ptr<base::ChildProcess> child;
  // A music entry has no project, so its child is looked up under the entry's own id.
  ASSERT_TRUE(eventually([&] {
    child = renders->child(ids[1]);
    return child != nullptr;
  }));
  const pid_t pid = child->pid();
  // The test gives up its share of the handle before the stop and keeps the bare pid to probe
  // afterwards.
  child.reset();
  EXPECT_TRUE(run::request_stop(queue, *renders));
  ASSERT_TRUE(eventually([&] { return !running(); }));

  EXPECT_EQ(argvs().size(), 2u) << "the third entry never ran";
  EXPECT_EQ(result(ids[0]), "done");
  EXPECT_FALSE(result(ids[1]));
  EXPECT_FALSE(result(ids[2]));
  EXPECT_EQ(log().back(), "\xE2\x96\xA0 " + ids[1] + " stopped");
  EXPECT_TRUE(logged("Stop requested; queue list preserved"));
  // The stop closes the open node first and the render after it, so these two events come last and
  // in this order.
  const auto stopped = qr::read_events(ids[1]);
  ASSERT_GE(stopped.size(), 2u);
  EXPECT_EQ(stopped[stopped.size() - 2]["event"], "node_failed");
  EXPECT_EQ(stopped.back()["event"], "render_superseded");
  EXPECT_EQ(stopped.back()["message"], "Stop requested");
  EXPECT_EQ(stopped.back()["outcome"], "cancelled");
  auto db = server::get_db();
  // The attempt ends as cancelled while the job goes back to pending, so the entry stays in the
  // list for a later batch to run.
  EXPECT_EQ(*db.query_one("SELECT status FROM render_job_attempts WHERE job_id = ?", {ids[1]})->text("status"),
            "cancelled");
  EXPECT_EQ(*db.query_one("SELECT status FROM render_jobs WHERE id = ?", {ids[1]})->text("status"), "pending");
  EXPECT_TRUE(events(ids[2]).empty());
  // Signal 0 delivers nothing and just asks whether the pid exists. A child that had exited but
  // was not yet reaped would still answer 0, so this also shows it was waited for.
  EXPECT_NE(::kill(pid, 0), 0) << "the stopped child is gone";
  EXPECT_FALSE(renders->has_children());
}

// A stop that comes after the batch took its entry but before that entry's
// child is registered: the render lock held here keeps the batch short of
// registering it. The child that starts anyway is ended at once, not waited
// for (an engine stopping in that gap used to wait out the whole render).
TEST_F(QueueRun, AStopBeforeTheEntrysChildIsRegisteredEndsThatChild) {
  // The sleep is far longer than the 20 seconds allowed for the batch to end below, so a pass
  // cannot come from the child finishing by itself.
  plan({{{"line", "started"}}, {{"sleep", 120}}}, 0);
  const auto id = enqueue("project", {{"project_id", project}});
  ASSERT_EQ(run::start_batch(queue, *renders, batches), run::StartRefusal::none);
  // Caught as soon as the batch takes the entry: its child starts only after
  // the attempt and the plan are written.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Spins with yield instead of using eventually(), whose 10 ms sleeps could step right over the
  // short gap between the entry being taken and its child being registered.
  for (;;) {
    if (queue.snapshot().current_id == id) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the batch never took its entry";
    std::this_thread::yield();
  }
  std::thread stopper;
  // The stop gets a thread of its own because calling it here would run it under the lock this
  // callback holds. The callback returns once the request is visible on the queue, and with that
  // the batch can go on to register its child.
  renders->with_status([&] {
    stopper = std::thread([&] { run::request_stop(queue, *renders); });
    const bool asked = eventually([&] { return queue.stop_requested(); });
    EXPECT_TRUE(asked) << "the stop was lost";
  });
  // Joined after the lock is released, since the stop may still need it, and before the next
  // ASSERT: an early return would destroy a joinable thread, which terminates the process.
  stopper.join();
  ASSERT_TRUE(eventually([&] { return !running(); }, 20)) << "the batch waited for its child";
  EXPECT_FALSE(result(id));
  EXPECT_EQ(log().back(), "\xE2\x96\xA0 " + id + " stopped");
  EXPECT_FALSE(renders->has_children());
}

// The render's own measure stage writes into the project before assembling:
// not an edit. A change after the assemble stage began is.
TEST_F(QueueRun, OnlyAnEditAfterAssembleBeganSupersedesTheRender) {
  // Two gates hold the child at known points: "measured" keeps it before the assemble line,
  // "assembling" keeps it after that line but before the output is copied.
  const fs::path measured = scratch.path() / "measured", assembling = scratch.path() / "assembling";
  plan({{{"line", "voice: measuring"}},
        {{"take_file", measured.string()}},
        {{"line", "assemble"}},
        {{"take_file", assembling.string()}},
        {{"copy", {clip().string(), "{output}"}}}},
       0);
  for (bool edit_after : {false, true}) {
    SCOPED_TRACE(edit_after ? "edited after assemble" : "measured only");
    const auto id = enqueue("project", {{"project_id", project}});
    ASSERT_EQ(run::start_batch(queue, *renders, batches), run::StartRefusal::none);
    ASSERT_TRUE(eventually([&] { return logged("voice: measuring"); }));
    // Taken before the write, so that a change of fingerprint shows the render has accepted the
    // measured project as its input.
    const auto before = state(project).input_fingerprint;
    // The value has to differ from what the project holds, or the fingerprint would have no reason
    // to change. The first round writes "cinematic"; the second writes "social" over it and then
    // "narration" as the edit.
    set_document(project, {{"mastering_target", edit_after ? "social" : "cinematic"}});  // the measure stage's write
    std::ofstream(measured) << "1";
    // The fingerprint is renewed as assembling begins. An edit made before that would be folded
    // into the new fingerprint and would not supersede the render, so the test must see the change
    // before it edits.
    ASSERT_TRUE(eventually([&] { return state(project).input_fingerprint != before; }));
    if (edit_after) set_document(project, {{"mastering_target", "narration"}});
    std::ofstream(assembling) << "1";
    ASSERT_TRUE(eventually([&] { return !running(); }, 120));
    if (edit_after) {
      EXPECT_EQ(result(id), "error");
      EXPECT_TRUE(logged("\xE2\x86\xBB " + id + " superseded by project edit"));
      EXPECT_EQ(state(project).status, "superseded");
      EXPECT_EQ(render_status(project), "idle");
    } else {
      EXPECT_EQ(result(id), "done");
      EXPECT_EQ(state(project).status, "done");
    }
    // A batch reruns whatever is in the list, so the first round's entry must go before the second
    // round starts.
    ASSERT_TRUE(queue.clear());
  }
}

TEST_F(QueueRun, APipEntryNeedsItsArtifact) {
  with_pips({"pipclip1"});
  struct Case {
    bool artifact;
    std::string result;
  };
  // The child exits 0 in both cases; the artifact alone decides between "done" and "error".
  for (const Case& c : {Case{false, "error"}, Case{true, "done"}}) {
    SCOPED_TRACE(c.artifact ? "with artifact" : "without");
    json steps = json::array({{{"line", "voice: pip"}}});
    // A relative copy target ends up in the folder given as --work-dir, which is where the
    // artifact row's path is expected below.
    if (c.artifact) steps.push_back({{"copy", {clip().string(), "effect_pipclip1_pip.mov"}}});
    plan(steps, 0);
    const auto id = enqueue("pip", {{"project_id", project}, {"effect_id", "pipclip1"}});
    start_and_wait();
    EXPECT_EQ(result(id), c.result);
    // The last child is the one wanted: the first round's entry is still queued, so the second
    // round runs it again ahead of the new one.
    const auto args = argvs().back();
    const std::vector<std::string> tail(args.begin() + 2, args.end());
    EXPECT_EQ(tail[0], "marketing");
    // Index 7 is the value after --output. Its folder and its ending, with the clip and the first
    // six characters of the entry id, are checked; the part of the name between them is left open.
    EXPECT_EQ(tail[7].rfind((dir() / "renders" / "1920_1080").string() + "/", 0), 0u) << tail[7];
    EXPECT_NE(tail[7].find("-pip-pipclip1-" + id.substr(0, 6) + ".mp4"), std::string::npos) << tail[7];
    EXPECT_EQ(std::vector<std::string>(tail.begin() + 8, tail.end()),
              (std::vector<std::string>{"--only-effect", "pipclip1", "--stages", "voice", "--work-dir",
                                        (dir() / "work").string()}));
    const auto st = state(project);
    EXPECT_EQ(st.scope_kind, "effect");
    EXPECT_EQ(st.scope_id, "pipclip1");
    if (c.artifact) {
      EXPECT_TRUE(logged(DONE + id + " done"));
      // Preparing one clip is not a render of the project, so success leaves the project "idle",
      // though a failure does mark it "error".
      EXPECT_EQ(render_status(project), "idle");
      auto db = server::get_db();
      const auto row = db.query_one("SELECT path FROM render_job_artifacts WHERE job_id = ?", {id});
      ASSERT_TRUE(row);
      EXPECT_EQ(*row->text("path"), (dir() / "work" / "effect_pipclip1_pip.mov").string());
    } else {
      EXPECT_TRUE(logged(FAIL + id + " failed (no artifact produced)"));
      EXPECT_EQ(st.error, "Render finished but produced no artifact for effect 'pipclip1'.");
      EXPECT_EQ(render_status(project), "error");
    }
  }
}

// One child prepares both clips, named as a comma-separated list, and success is still logged per
// clip. The script makes no artifact and the entry ends "done" all the same, unlike a single pip
// entry; the project status becomes "done" too.
TEST_F(QueueRun, APipGroupRunsOnePreparationForAllItsClips) {
  with_pips({"pa", "pb"});
  plan({{{"line", "voice: pa"}}}, 0);
  const auto id = enqueue("pip_batch", {{"project_id", project}, {"effect_ids", {"pa", "pb"}}});
  start_and_wait();
  const auto args = argvs();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(args[0].begin() + 2, args[0].end()),
            (std::vector<std::string>{"marketing", "render", "--project-id", project, "--assets",
                                      (dir() / "assets").string(), "--only-pips", "pa,pb", "--stages",
                                      "voice,measure", "--work-dir", (dir() / "work").string()}));
  EXPECT_TRUE(logged("PIP preparation 1/2: pa succeeded"));
  EXPECT_TRUE(logged("PIP preparation 2/2: pb succeeded"));
  EXPECT_EQ(result(id), "done");
  EXPECT_EQ(render_status(project), "done");
  EXPECT_EQ(state(project).scope_id, "pa,pb");
  EXPECT_EQ(state(project).scope_stages, "voice,measure");
}

// A job's completion is the interactive renders' own: while its takes, its
// archive and its artifact are made the row says "finalizing" (what the next
// engine start resumes instead of calling it stale), and "done" comes after.
TEST_F(QueueRun, AJobReadsDoneOnlyOnceItsCompletionHasRun) {
  with_pips({"pipclip1"});
  struct Case {
    std::string type;
    json fields;
    json steps;
  };
  const Case cases[] = {
      {"project", {{"project_id", project}}, {{{"line", "assemble"}}, {{"copy", {clip().string(), "{output}"}}}}},
      {"pip",
       {{"project_id", project}, {"effect_id", "pipclip1"}},
       {{{"line", "voice: pip"}}, {{"copy", {clip().string(), "effect_pipclip1_pip.mov"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    plan(c.steps, 0);
    const auto id = enqueue(c.type, c.fields);
    auto artifacts = [&] {
      return server::get_db().query("SELECT * FROM render_job_artifacts WHERE job_id = ?", {id}).size();
    };
    // Made before the batch starts, so the completion cannot slip past it, and inside the loop, so
    // each case has its own.
    jobs::render_completion::testing::CompletionHold hold;
    ASSERT_EQ(run::start_batch(queue, *renders, batches), run::StartRefusal::none);
    // Also stops waiting when the batch ends, so a job that skips its completion fails on the next
    // line at once instead of after 120 seconds.
    ASSERT_TRUE(eventually([&] { return hold.entered(std::chrono::seconds(0)) || !running(); }, 120));
    ASSERT_TRUE(hold.entered(std::chrono::seconds(0))) << "the job ended without a completion span";
    // Reads the stored row, while state() further down asks the runtime; both must say "rendering"
    // while the completion is held.
    const auto row = server::load_state(project);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "rendering");
    EXPECT_EQ(row->stage, std::optional<std::string>(rr::FINALIZING_STAGE));
    EXPECT_EQ(server::projects_rendering_at_stage(rr::FINALIZING_STAGE), std::vector<std::string>{project});
    EXPECT_EQ(state(project).status, "rendering") << "not stale while it completes";
    EXPECT_EQ(artifacts(), 0u);
    EXPECT_FALSE(result(id));

    hold.release();
    ASSERT_TRUE(eventually([&] { return !running(); }, 120));
    EXPECT_EQ(result(id), "done");
    EXPECT_EQ(artifacts(), 1u);
    EXPECT_EQ(state(project).status, "done");
    EXPECT_EQ(server::load_state(project)->status, "done");
    EXPECT_NE(server::load_state(project)->stage, std::optional<std::string>(rr::FINALIZING_STAGE));
    if (c.type == "project") EXPECT_EQ(server::render_history::list_renders(project).size(), 1u);
    ASSERT_TRUE(queue.clear());
  }
}

TEST_F(QueueRun, FailuresEndTheirEntryAndTheBatchGoesOn) {
  // The script is for the second entry. The first names a project that does not exist and ends in
  // an exception before a child is started, which is why one argv is expected at the end.
  plan({{{"line", "voice: speaking"}}, {{"line", "Error: avatar engine unreachable"}}}, 3);
  const auto missing = enqueue("project", {{"project_id", "no-such-project"}});
  const auto failing = enqueue("project", {{"project_id", project}});
  start_and_wait();
  EXPECT_EQ(result(missing), "error");
  bool exception_line = false;
  // rfind with position 0 is a starts-with test; the exception's own wording is left open.
  for (const auto& line : log()) exception_line = exception_line || line.rfind(FAIL + missing + " exception: ", 0) == 0;
  EXPECT_TRUE(exception_line);
  EXPECT_EQ(events(missing).back(), "render_superseded");
  EXPECT_EQ(result(failing), "error");
  EXPECT_TRUE(logged(FAIL + failing + " failed (exit 3)"));
  // The reason is taken from the child's "Error: " line with the prefix removed; the exit code
  // goes to the log line.
  EXPECT_EQ(state(project).error, "avatar engine unreachable");
  EXPECT_EQ(render_status(project), "error");
  EXPECT_EQ(argvs().size(), 1u);
}

TEST_F(QueueRun, AnEntryWhoseJobLeaseIsHeldIsSkipped) {
  // An attempt left open by another engine keeps the project's leases from
  // being swept as orphans.
  const auto other = enqueue("project", {{"project_id", project}});
  auto db = server::get_db();
  db.execute("INSERT INTO render_job_attempts (id, job_id, started_at, finished_at, status) VALUES "
             "('elsewhere', ?, 'x', '', 'rendering')",
             {other});
  // The entry with the held lease runs first.
  const auto entry = qr::new_job("pip", {{"project_id", project}, {"effect_id", "e"}});
  const std::string held_id = entry["id"];
  queue.add({}, {entry});
  // Naming one id is enough to bring it to the front, so the busy entry is met before the project
  // entry.
  queue.reorder({held_id});
  const server::LeaseRequest lease(project, "pip", held_id, "test-owner");
  ASSERT_TRUE(server::acquire(lease));
  // The project entry behind it does get a child, which fails with exit 1. The log line below
  // tells the skip apart from such a failure, as both end in "error".
  plan({}, 1);
  start_and_wait();
  EXPECT_EQ(result(held_id), "error");
  EXPECT_TRUE(logged(FAIL + held_id + " skipped (node lease busy)"));
  // The lease is asked for before an attempt or an event is written, so a skipped entry leaves
  // neither behind.
  EXPECT_EQ(attempts(held_id), 0);
  EXPECT_TRUE(events(held_id).empty());
  server::release(lease);
}

TEST_F(QueueRun, EntriesRemovedDuringTheBatch) {
  const fs::path token = scratch.path() / "go";
  plan({{{"line", "started"}}, {{"take_file", token.string()}}}, 0);
  const auto first = enqueue("pip", {{"project_id", project}, {"effect_id", "x"}});
  const auto second = enqueue("music", {{"track_id", "t"}});
  with_pips({"x"});
  std::ofstream(dir() / "marker") << "";
  plan({{{"line", "started"}}, {{"take_file", token.string()}}, {{"copy", {clip().string(), "effect_x_pip.mov"}}}},
       0);
  ASSERT_EQ(run::start_batch(queue, *renders, batches), run::StartRefusal::none);
  ASSERT_TRUE(eventually([&] { return logged("started"); }));
  // As the route takes them off, one by one: clearing is refused while the
  // batch runs.
  ASSERT_TRUE(queue.remove(first));
  ASSERT_TRUE(queue.remove(second));
  std::ofstream(token) << "1";
  ASSERT_TRUE(eventually([&] { return !running(); }, 60));
  EXPECT_EQ(argvs().size(), 1u) << "the removed entry that was not reached never ran";
  // The batch still comes to the removed entry, finds it gone and logs that, without starting a
  // child.
  EXPECT_TRUE(logged(FAIL + second + " exception: entry was removed from the queue"));
  EXPECT_TRUE(logged(DONE + first + " done")) << "the running one finished";
  // The running render is allowed to finish and is logged as done, but no result is kept for an
  // entry that has left the list.
  EXPECT_FALSE(result(first));
  auto db = server::get_db();
  // Queried without an id: the removal takes the entry's events with it, and the render that
  // finishes afterwards must not write new ones.
  EXPECT_TRUE(db.query("SELECT * FROM render_job_events").empty());
  EXPECT_TRUE(db.query("SELECT * FROM render_node_leases").empty()) << "its job lease went with it";
}

TEST_F(QueueRun, TheBatchAndInteractiveRendersWaitForEachOther) {
  // An interactive render running: the batch does not start and changes nothing.
  const auto other = new_project("Interactive");
  auto db = server::get_db();
  db.execute("INSERT INTO render_state (project_id, status, started_at) VALUES (?, 'rendering', ?)",
             {other, static_cast<double>(std::time(nullptr))});
  const auto id = enqueue("music", {{"track_id", "t"}});
  EXPECT_EQ(run::start_batch(queue, *renders, batches), run::StartRefusal::render_active);
  // Called directly, past start_batch and its refusal, to show that the loop makes the same check
  // itself: no log line and no attempt.
  run::_run_batch(queue, *renders);
  EXPECT_FALSE(running());
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(attempts(id), 0);
  db.execute("DELETE FROM render_state");
  // The runtime is restarted as well, so the deleted row does not live on in its memory and refuse
  // the next batch.
  renders.restart();

  // A batch running: an interactive render waits in the wait list.
  const fs::path token = scratch.path() / "go";
  plan({{{"line", "started"}}, {{"take_file", token.string()}}}, 0);
  ASSERT_EQ(run::start_batch(queue, *renders, batches), run::StartRefusal::none);
  EXPECT_EQ(run::start_batch(queue, *renders, batches), run::StartRefusal::running);
  ASSERT_TRUE(eventually([&] { return logged("started"); }));
  struct Sink : jobs::render_stream::MessageSink {
    bool send(const jobs::render_stream::StreamMessage& m) override {
      events.push_back(m.event);
      return true;
    }
    // Answering false ends the stream at its first wait. The batch is blocked until the token is
    // written below, so a stream that kept waiting here would hold up this thread for good.
    bool wait_for(std::chrono::milliseconds) override { return false; }
    std::vector<std::string> events;
  } sink;
  jobs::render_stream::RenderStreamRequest request;
  request.project_id = other;
  EXPECT_EQ(jobs::render_stream::_stream_render(*renders, request, sink).outcome,
            jobs::render_stream::StreamOutcome::ended);
  EXPECT_EQ(sink.events, std::vector<std::string>{"queued"});
  std::ofstream(token) << "1";
  ASSERT_TRUE(eventually([&] { return !running(); }));
  EXPECT_EQ(result(id), "done");
}

// Letter case and repeated spaces do not matter. Assembly and effects lines get a fixed id
// whatever follows them; the others need an id after "(cached)". A line is rejected when that id
// is absent, when it does not begin with "skip", or when no space precedes "(cached)".
TEST(QueueRunHelpers, CachedNodeLines) {
  const std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::string>>>> cases = {
      {"  skip (cached) scene_1", std::pair{std::string("render_node"), std::string("scene_1")}},
      {"SKIP  Pip Encode (cached) p1", std::pair{std::string("pip"), std::string("p1")}},
      {"  skip track music (cached) t9", std::pair{std::string("music_track"), std::string("t9")}},
      {"  skip assemble (cached) \xE2\x86\x92 assembled.master.mkv", std::pair{std::string("assembly"), std::string("assembly")}},
      {"skip effects compositing (cached)", std::pair{std::string("effects_comp"), std::string("effects")}},
      {"  skip (cached)", std::nullopt},
      {"  skip pip encode (cached)", std::nullopt},
      {"rendering scene skip (cached) x", std::nullopt},
      {"skip(cached) x", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(run::_cached_line_details(line), expected) << line;
}

TEST(QueueRunHelpers, CachedNodeBytesLookInTheDefaultWorkFolder) {
  e2e::TempDir dir;
  const auto work = dir.path() / "work";
  fs::create_directories(work / "s1");
  // The sizes 5, 3 and 1 differ, so a lookup that finds the wrong node's file shows up as a wrong
  // number.
  std::ofstream(work / "s1" / "segment.mp4") << "12345";
  std::ofstream(work / "effect_p_pip.mp4") << "123";
  std::ofstream(work / "assembled.master.mkv") << "1";
  EXPECT_EQ(run::_cached_node_bytes(dir.path(), "s1", "render_node"), 5);
  EXPECT_EQ(run::_cached_node_bytes(dir.path(), "p", "pip"), 3);
  EXPECT_EQ(run::_cached_node_bytes(dir.path(), "assembly", "assembly"), 1);
  EXPECT_EQ(run::_cached_node_bytes(dir.path(), "t", "music_track"), std::nullopt);
  EXPECT_EQ(run::_cached_node_bytes(std::nullopt, "s1", "render_node"), std::nullopt);
  // This path leads back to the 5-byte segment that exists, so nullopt means the id itself was
  // refused, not that a file was absent.
  EXPECT_EQ(run::_cached_node_bytes(dir.path(), "../work/s1", "render_node"), std::nullopt);
}

TEST(QueueRunHelpers, AMusicEntryPlansOneFreshTake) {
  const auto plan = run::_cache_plan_for_job(qr::new_job("music", {{"track_id", "t1"}}));
  // Compared as dumped text, so the order of the keys is part of the check: "state" stands before
  // "reason_code", which is not alphabetical.
  EXPECT_EQ(plan["nodes"].dump(),
            R"([{"id":"t1","kind":"music_track","state":"stale","reason_code":"explicit_new_take"}])");
  EXPECT_TRUE(plan["shadow"]["disagreements"].empty());
}

}  // namespace
