// The render runtime on a real store database with real child processes: the
// staleness rule, the wait list and its durable copy, the kills and the sweep,
// and the command of a render child.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <fstream>
#include <thread>

#include "base/env_testing.h"
#include "base/process.h"
#include "base/time_text.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "server/render_child.h"
#include "server/render_child_testing.h"
#include "server/db.h"
#include "server/render_runtime.h"
#include "server/tests/fresh_renders.h"
#include "server/render_state.h"
#include "store_fixture.h"
#include "support/build_paths.h"
#include "tessarine_shared/process_alive.h"

namespace {

namespace fs = std::filesystem;
namespace rr = server::render_runtime;
namespace rc = server::render_child;
using server::models::RenderStatus;

const fs::path FAKE_CHILD = fs::path(Q_BIN_DIR) / "standin-render-child";

std::unique_ptr<base::ChildProcess> start(std::vector<std::string> argv,
                                          std::map<std::string, std::string> env = {}) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.capture = false;
  return std::make_unique<base::ChildProcess>(spec);
}

// A render child as this engine starts it, or as an engine on another
// database would.
std::unique_ptr<base::ChildProcess> start_render_child(std::optional<std::string> db = std::nullopt) {
  // The arguments and the database path in the environment are what tell a render child of this
  // engine from other processes, so a different path makes it another engine's child.
  return start({FAKE_CHILD.string(), "--quorvane-marketing", "marketing", "render"},
               {{"QUORVANE_DB_PATH", db.value_or(server::DB_PATH().string())}});
}

// A render child of this engine's database whose engine has gone: its
// starter has ended, so it belongs to init (or a subreaper) now. Its id.
pid_t start_orphan_render_child() {
  base::ProcessSpec spec;
  // The shell puts the child in the background, prints its id and ends, which orphans the child.
  // setsid gives it a session of its own. Its output goes to /dev/null because it would otherwise
  // keep the pipe of the captured output open after the shell has gone.
  spec.argv = {"sh", "-c", "setsid \"$0\" --quorvane-marketing marketing render >/dev/null 2>&1 & echo $!",
               FAKE_CHILD.string()};
  spec.env = {{"QUORVANE_DB_PATH", server::DB_PATH().string()}};
  const auto run = base::run_process(spec, std::chrono::seconds(10));
  return static_cast<pid_t>(std::stol(run.output));
}

// What the staleness rule reads of a process, for a failure's message.
std::string process_facts(std::optional<int64_t> pid) {
  if (!pid) return "no pid";
  std::string facts = "pid " + std::to_string(*pid) + (tessarine_shared::pid_alive(*pid) ? " alive" : " gone") +
                      ", group " + std::to_string(getpgid(static_cast<pid_t>(*pid))) + ", args:";
  for (const auto& arg : tessarine_shared::process_command_line(*pid).value_or(std::vector<std::string>{}))
    facts += " " + arg;
  // Entries in /proc/<pid>/environ end in a zero byte, not a newline, hence the delimiter below.
  // If the process has gone, the file does not open and the loop adds nothing.
  std::ifstream environ("/proc/" + std::to_string(*pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(environ, entry, '\0'))
    if (entry.rfind("QUORVANE_DB_PATH=", 0) == 0) facts += ", " + entry;
  return facts + " (this process: " + server::DB_PATH().string() + ", " +
         server::render_child::render_executable().string() + ")";
}

bool gone(pid_t pid) {
  // Polls for up to 200 times 10 ms, about 2 s, because a killed process does not vanish at once.
  for (int i = 0; i < 200; ++i) {
    if (!tessarine_shared::pid_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class RenderRuntime : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The rows are deleted before the restart, because a restart reads the wait list back from its
    // table and would bring old entries along.
    server::_get_conn().exec_script("DELETE FROM render_state; DELETE FROM render_wait_queue;");
    renders.restart();
    project = make_project("Runtime");
  }
  static std::string make_project(const std::string& name) {
    server::models::CreateProjectRequest req;
    req.name = name;
    return server::projects::create_project(req).meta.id;
  }
  // Builds the status in memory only; a test that wants it stored passes it to save_state.
  RenderStatus rendering(std::optional<int64_t> pid, std::optional<double> started_at) {
    RenderStatus s;
    s.project_id = project;
    s.status = "rendering";
    s.stage = "voice";
    s.pid = pid;
    s.started_at = started_at;
    return s;
  }
  render_test::FreshRenders renders;
  std::vector<std::pair<std::string, std::string>> wait_rows() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& row : server::projects::db_conn().query(
             "SELECT project_id, queued_at FROM render_wait_queue ORDER BY position"))
      rows.emplace_back(*row.text("project_id"), *row.text("queued_at"));
    return rows;
  }
  rc::ScopedRenderExecutable exe{FAKE_CHILD};
  std::string project;
};

TEST_F(RenderRuntime, StalenessFollowsTheRenderChildAndTheAgeLimit) {
  auto other = start({"sleep", "30"});
  auto ended = start({"true"});
  const int64_t dead = ended->pid();
  // Waiting reaps the process. Its id, taken beforehand, then belongs to no live process.
  ended->wait();
  // Last, so it is judged right after its start, as a status read may be.
  auto render_child = start_render_child();
  // A fixed time handed to the rule, so the ages in the table are exact however slowly the test
  // runs.
  const double now = 1.8e9;
  struct Case {
    const char* name;
    std::optional<int64_t> pid;
    std::optional<double> started_at;
    bool stale;
  };
  // The process decides first, and age counts where no pid is known: the limit lies between 899
  // and 901 s, yet a live render child started 5000 s ago is fine. A live process that is no
  // render child counts as stale, as when the system has given an old pid to another program.
  const std::vector<Case> cases = {
      {"dead process", dead, now, true},
      {"no pid, 901 s old", std::nullopt, now - 901, true},
      {"no pid, 899 s old", std::nullopt, now - 899, false},
      {"no pid, no start", std::nullopt, std::nullopt, false},
      {"live render child past 900 s", render_child->pid(), now - 5000, false},
      {"live sleep is not a render child", other->pid(), now, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rr::_render_is_stale(rendering(c.pid, c.started_at), now), c.stale) << c.name << ": "
                                                                                   << process_facts(c.pid);
  // The same dead pid and an age far past the limit do not matter once the render is done.
  auto done = rendering(dead, now - 5000);
  done.status = "done";
  EXPECT_FALSE(rr::_render_is_stale(done, now));
}

TEST_F(RenderRuntime, AStaleStatusReadsAsAnErrorAndItsRowLosesThePid) {
  auto ended = start({"true"});
  ended->wait();
  auto status = rendering(ended->pid(), 1.0);
  rr::save_state(server::projects::_project_dir(project), status);
  {
    // The stream is a temporary, closed at the end of the statement, so the lines are in the file
    // before get_status reads them.
    std::ofstream(rr::log_path(server::projects::_project_dir(project))) << "line one\nline two\n";
  }
  auto read = renders->get_status(project);
  EXPECT_EQ(read->status, "error");
  EXPECT_EQ(read->error, rr::STALE_TEXT);
  EXPECT_FALSE(read->pid);
  EXPECT_EQ(read->progress_lines, (std::vector<std::string>{"line one", "line two"}));
  // Reading the status also corrects the stored row, so a later load does not find the dead pid
  // again.
  auto row = server::load_state(project);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "error");
  EXPECT_FALSE(row->pid);

  // Its own error text wins over the stale text.
  const std::string other = make_project("Other");
  status.project_id = other;
  status.error = "Out of disk";
  // The row is filed under status.project_id, which is why that is changed first; no project
  // directory is given here.
  rr::save_state({}, status);
  EXPECT_EQ(renders->get_status(other)->error, "Out of disk");
}

TEST_F(RenderRuntime, ACompletingRenderIsNeverStale) {
  auto ended = start({"true"});
  ended->wait();
  auto status = std::make_shared<RenderStatus>(rendering(ended->pid(), 1.0));
  renders->put_status(project, status);
  {
    // Covers the time in which the child has ended but its completion is still being handled.
    // Without the scope, this dead pid would turn the render into an error, as the last line of
    // the test shows.
    const rr::CompletingScope completing(*renders, project);
    // Compares pointers: the very object that was put in comes back, not a corrected copy.
    EXPECT_EQ(renders->get_status(project), status);
    EXPECT_EQ(status->status, "rendering");
  }
  EXPECT_EQ(renders->get_status(project)->status, "error");
}

TEST_F(RenderRuntime, UnknownAndUnreadableRowsReadAsIdleWithoutARow) {
  EXPECT_EQ(renders->get_status(project)->status, "idle");
  EXPECT_FALSE(server::load_state(project));
  const std::string broken = make_project("Broken");
  // SQLite stores text in a numeric column when it cannot convert it, so the row exists but its
  // start time cannot be read as a number. The status then falls back to idle instead of an
  // exception.
  server::_get_conn().execute(
      "INSERT INTO render_state (project_id, status, started_at) VALUES (?, 'rendering', 'yesterday')", {broken});
  EXPECT_EQ(renders->get_status(broken)->status, "idle");
}

TEST_F(RenderRuntime, ReconcileMarksOnlyRendersThatHaveGone) {
  auto child = start_render_child();
  auto ended = start({"true"});
  ended->wait();
  const std::string alive = make_project("Alive");
  const std::string old = make_project("Old");
  // Started just now, so it is the dead process and not the age that marks this one.
  auto s = rendering(ended->pid(), base::epoch_seconds());
  rr::save_state({}, s);
  s.project_id = alive;
  s.pid = child->pid();
  rr::save_state({}, s);
  s.project_id = old;
  // With no pid, the age decides: 1000 s is past the limit of 900.
  s.pid.reset();
  s.started_at = base::epoch_seconds() - 1000;
  rr::save_state({}, s);
  auto marked = rr::reconcile_stale_render_state();
  // Both lists are sorted, so the test does not depend on the order in which the renders are
  // marked.
  std::sort(marked.begin(), marked.end());
  std::vector<std::string> expected{project, old};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(marked, expected);
  EXPECT_EQ(server::load_state(alive)->status, "rendering");
}

TEST_F(RenderRuntime, TheWaitListWritesOnlyOnChangeAndKeepsItsOrder) {
  double clock = 1.7e9;
  // The clock is captured by reference, so adding to it below moves the time that the runtime
  // sees.
  base::env::testing::ScopedClock scoped([&] { return clock; });
  const std::string b = make_project("B"), c = make_project("C");
  // Positions count from 1; 0 means that the project is not listed.
  EXPECT_EQ(renders->queue_position(project), 0);
  EXPECT_FALSE(renders->queue_head());
  renders->enqueue(project);
  renders->enqueue(b);
  const auto first = wait_rows();
  ASSERT_EQ(first.size(), 2u);
  clock += 5;
  renders->enqueue(b);  // a second stream on the same entry: no write
  renders->dequeue(c);  // not listed: no write
  // The clock has moved on by 5 s, so a rewrite would show in the queued_at values even with the
  // order unchanged.
  EXPECT_EQ(wait_rows(), first);
  renders->enqueue(c);
  EXPECT_EQ(renders->queue_position(project), 1);
  EXPECT_EQ(renders->queue_position(c), 3);
  EXPECT_EQ(renders->queue_head(), project);
  const auto rows = wait_rows();
  // A change rewrites the whole list with the current time. The project's own queued_at therefore
  // moves too, and the list's order rests on position, not on that time.
  EXPECT_EQ(rows[0].second, rows[2].second);  // one write, one time
  EXPECT_NE(rows[0].second, first[0].second);

  // b was enqueued twice, so it takes two dequeues to remove it. After the second, c moves up from
  // 3 to 2.
  renders->dequeue(b);  // the other stream on b still waits
  EXPECT_EQ(renders->queue_position(b), 2);
  renders->dequeue(b);
  EXPECT_EQ(renders->queue_position(b), 0);
  EXPECT_EQ(renders->queue_position(c), 2);
}

TEST_F(RenderRuntime, ARestartRestoresTheListAndDropsUnclaimedEntries) {
  double clock = 1.7e9;
  base::env::testing::ScopedClock scoped([&] { return clock; });
  const std::string b = make_project("B"), c = make_project("C");
  for (const auto& id : {c, project, b}) renders->enqueue(id);
  const auto before = wait_rows();
  renders.restart();
  EXPECT_EQ(wait_rows(), before);
  EXPECT_EQ(renders->queue_head(), c);
  EXPECT_EQ(renders->queue_position(b), 3);
  renders->enqueue(project);  // its stream came back
  // One second past the limit for restored entries that no stream has claimed. c and b are
  // dropped, also from the table, while the project was enqueued again and moves from second place
  // to the head.
  clock += rr::UNCLAIMED_ENTRY_SECONDS + 1;
  EXPECT_EQ(renders->queue_head(), project);
  EXPECT_EQ(renders->queue_position(b), 0);
  ASSERT_EQ(wait_rows().size(), 1u);
}

TEST_F(RenderRuntime, ActiveRendersLeaveOutTheAskingProject) {
  auto child = start_render_child();
  rr::save_state({}, rendering(child->pid(), base::epoch_seconds()));
  // A project does not block itself: its own live render is left out when it is the one asking.
  EXPECT_FALSE(renders->is_render_active(project));
  EXPECT_TRUE(renders->is_render_active());
  EXPECT_TRUE(renders->is_render_active(std::string("someone-else")));
  server::_get_conn().execute("DELETE FROM render_state");
  // Deleting the row is not enough by itself, as the restart also gets rid of what the runtime
  // holds in memory.
  renders.restart();
  EXPECT_FALSE(renders->is_render_active());
  auto& queue = renders.queue();
  ASSERT_EQ(queue.claim_run([] { return false; }, false).outcome, server::queue_runtime::Claim::claimed);
  // A claimed batch run counts as active even for the asking project, although no render is stored
  // at this point.
  EXPECT_TRUE(renders->is_render_active(project));
  queue.end_run();
}

TEST_F(RenderRuntime, KillsReachOnlyRenderChildrenOfThisEngine) {
  rr::kill_pid_tree(std::nullopt);
  // In POSIX, kill with pid 0 signals the caller's whole process group, so a 0 passed through
  // would end the test program itself.
  rr::kill_pid_tree(0);
  auto other = start({"sleep", "30"});
  rr::kill_pid_tree(other->pid());
  EXPECT_TRUE(tessarine_shared::pid_alive(other->pid()));
  // The last argument becomes the shell's $0. This process is no render child, and the sweep has
  // to leave it running.
  auto worker = start({"sh", "-c", "sleep 30", "lipsync_musetalk_worker"});

  const pid_t orphan = start_orphan_render_child();
  // Started by this engine but not registered yet (a scene preview, or a
  // render between its start and its registration): its engine lives.
  auto owned = start_render_child();
  auto other_engines = start_render_child("/elsewhere/quorvane.db");
  // Registered under a project, in contrast to owned, so the sweep meets a child that the runtime
  // knows about and one that it does not.
  renders->attach_child("someone",
                        std::make_shared<base::ChildProcess>(base::ProcessSpec{
                            .argv = {FAKE_CHILD.string(), "--quorvane-marketing", "marketing", "render"},
                            .env = {{"QUORVANE_DB_PATH", server::DB_PATH().string()}},
                            .capture = false}),
                        nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let both exec
  auto killed = renders->sweep_orphan_renders();
  // Of the processes started above, the orphan alone may be killed: the others either have a
  // living engine, use another database or are no render children.
  EXPECT_EQ(killed, std::vector<int64_t>{orphan});
  EXPECT_TRUE(gone(orphan));
  EXPECT_TRUE(tessarine_shared::pid_alive(owned->pid()));
  pid_t registered = renders->child("someone")->pid();
  EXPECT_TRUE(tessarine_shared::pid_alive(registered));
  EXPECT_TRUE(tessarine_shared::pid_alive(worker->pid()));
  EXPECT_TRUE(tessarine_shared::pid_alive(other->pid()));
  EXPECT_TRUE(tessarine_shared::pid_alive(other_engines->pid()));
  // Naming the pid directly does not help either: the child of an engine on another database is
  // left alone.
  rr::kill_pid_tree(other_engines->pid());
  EXPECT_TRUE(tessarine_shared::pid_alive(other_engines->pid()));

  rr::kill_pid_tree(owned->pid());
  // A negative result gives the signal that ended the process, here SIGKILL, so the child was
  // killed and did not end by itself.
  EXPECT_EQ(owned->wait_for(std::chrono::seconds(5)), -SIGKILL);

  // Kills the child registered for the project and drops its handle, which is why the pid was
  // copied beforehand.
  renders->cleanup_before_render("someone");
  EXPECT_FALSE(renders->has_children());
  EXPECT_TRUE(gone(registered));
}

TEST(RenderEvents, PayloadMembersKeepTheirOrderAndZeroValues) {
  // The two std::nullopt arguments leave no member in the payload, whereas an elapsed time of 0 is
  // a real value and stays.
  auto payload = rr::structured_render_event("p1", "node_completed", "p1", std::nullopt, "", "done", std::nullopt,
                                             0, 12);
  EXPECT_EQ(payload.dump(), R"({"version":1,"render_id":"p1","event":"node_completed","node_id":"p1",)"
                            R"("profile":"","outcome":"done","elapsed_ms":0,"bytes":12})");
}

TEST(RenderChildCommand, TheModeDecidesTheEntryPoint) {
  const std::vector<std::string> args{"marketing", "render", "--project-id", "p"};
  struct Case {
    std::optional<std::string> mode;
    std::vector<std::string> expected;
  };
  // The mode is matched without regard to case or surrounding spaces, so " Installed " selects the
  // engine's own flag. With dev or no mode at all, the entry point is passed in its place.
  const std::vector<Case> cases = {
      {" Installed ", {"/opt/engine", "--quorvane-marketing", "marketing", "render", "--project-id", "p"}},
      {"dev", {"/opt/engine", "entry", "marketing", "render", "--project-id", "p"}},
      {"", {"/opt/engine", "entry", "marketing", "render", "--project-id", "p"}},
      {std::nullopt, {"/opt/engine", "entry", "marketing", "render", "--project-id", "p"}},
  };
  for (const auto& c : cases) {
    base::env::Table env{{"PATH", "/bin"}};
    // An unset mode leaves the key out of the table altogether. The table is passed in, so the
    // environment of the test process has no influence.
    if (c.mode) env[base::env::MODE_VARIABLE] = *c.mode;
    EXPECT_EQ(rc::build_marketing_command(args, "/opt/engine", "entry", env), c.expected) << c.mode.value_or("unset");
  }
  // The source-mode entry point of a C++ build is the engine's own flag.
  auto command = rc::build_marketing_command({"x"}, std::nullopt, std::nullopt, base::env::Table{});
  // With neither an executable nor an entry point given, both defaults apply: the current render
  // executable and the flag, even though no mode is set.
  EXPECT_EQ(command, (std::vector<std::string>{rc::render_executable().string(), "--quorvane-marketing", "x"}));
}

}  // namespace
