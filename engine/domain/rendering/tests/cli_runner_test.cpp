/*
 * Runs real child processes through run_legacy_cli_process and wait_render_child, and checks the
 * command line made from a PIP preparation plan. The runner tests share a recorder whose callbacks
 * append to one list, so the order of start, output lines and finish is compared as a whole. The
 * handle kept from on_started is what lets a test stop a child after the runner has thrown. The
 * session test starts its child directly and follows the ffmpeg left behind it through /proc.
 */
#include "domain/rendering/cli_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/files.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "support/load_wait.h"

namespace domain::rendering {
namespace {

using testing::TempDir;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Keeping the handle here leaves the child within reach after the runner has returned or thrown.
struct Recorded {
  std::vector<std::string> events;  // "started", each line, "finished"
  ChildHandle child;
};

// The callbacks hold a reference to r, so r must outlive the run. The finish callback also checks
// that it gets the same handle as the start did.
LegacyCliOptions recording(Recorded& r) {
  LegacyCliOptions options;
  options.on_started = [&r](const ChildHandle& child) {
    r.child = child;
    r.events.push_back("started");
  };
  options.on_line = [&r](const std::string& line) { r.events.push_back(line); };
  options.on_finished = [&r](const ChildHandle& child) {
    EXPECT_EQ(child, r.child);
    r.events.push_back("finished");
  };
  return options;
}

TEST(LegacyCliRunner, HandsOverCleanLinesOfMergedOutput) {
  TempDir dir;
  Recorded r;
  // Each piece of the script aims at one rule: trailing blanks and the carriage return go while
  // leading blanks stay, stderr arrives in sequence with stdout, each invalid byte becomes its own
  // U+FFFD, and both an empty line and a last line without a newline are reported. Exit code 3 is
  // returned, not thrown.
  const int code = run_legacy_cli_process(
      sh("printf 'crlf\\r\\n  kept lead \\t \\n'; printf 'err line\\n' >&2;"
         "printf 'bad \\377\\376 bytes\\n\\n'; echo \"$QUORVANE_DB_PATH|$QUORVANE_RENDER_MANAGED|$(pwd)\";"
         "printf 'no newline  '; exit 3"),
      dir.path(), "/data/quorvane.db", recording(r));
  EXPECT_EQ(code, 3);
  // The line with bars shows the database path and the managed flag reaching the child's
  // environment, then its working folder. That folder is compared in canonical form because pwd
  // may print it with symbolic links resolved.
  const std::vector<std::string> expected{"started",
                                          "crlf",
                                          "  kept lead",
                                          "err line",
                                          "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes",
                                          "",
                                          "/data/quorvane.db|1|" + fs::canonical(dir.path()).string(),
                                          "no newline",
                                          "finished"};
  EXPECT_EQ(r.events, expected);
}

TEST(LegacyCliRunner, TheChildLeadsASessionOfItsOwn) {
  pid_t group = 0, session = 0, pid = 0;
  LegacyCliOptions options;
  // The ids are read in the callback while the child still sleeps; once it has ended and been
  // collected, the system could no longer answer for its pid.
  options.on_started = [&](const ChildHandle& child) {
    pid = child->pid();
    group = ::getpgid(pid);
    session = ::getsid(pid);
  };
  // The first run passes no options at all, so the callbacks must be optional.
  EXPECT_EQ(run_legacy_cli_process(sh("sleep 0.2"), "/", "db"), 0);
  EXPECT_EQ(run_legacy_cli_process(sh("sleep 0.2"), "/", "db", options), 0);
  // A session leader has its own pid as both group id and session id.
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
}

TEST(LegacyCliRunner, CancellationFinishesOnceAndLeavesTheChildToTheCaller) {
  Recorded r;
  std::atomic<bool> cancel{false};
  LegacyCliOptions options = recording(r);
  // Cancels from within the first line. The script then sleeps a second before its next output, so
  // the runner has to notice the flag without waiting for a line; otherwise "tick" would show up
  // in the events.
  options.on_line = [&](const std::string& line) {
    r.events.push_back(line);
    cancel = true;
  };
  options.cancel = &cancel;
  EXPECT_THROW(run_legacy_cli_process(sh("echo one; while true; do sleep 1; echo tick; done"), "/", "db", options),
               RunCancelled);
  ASSERT_EQ(r.events, (std::vector<std::string>{"started", "one", "finished"}));
  ASSERT_TRUE(r.child);
  EXPECT_EQ(r.child->try_wait(), std::nullopt);  // still running: stopping it is ours
  // Signal 0 delivers nothing and only tests that the pid exists. A zombie would pass too, which
  // is why try_wait is asked first.
  EXPECT_EQ(::kill(r.child->pid(), 0), 0);
  // Signals the whole group because the shell may have a sleep running below it. A death by signal
  // comes back from wait as the negative signal number.
  r.child->kill_group(SIGKILL);
  EXPECT_EQ(r.child->wait(), -SIGKILL);
}

TEST(LegacyCliRunner, FailuresAfterTheStartStillFinishBeforeStartFailuresCallNothing) {
  Recorded r;
  LegacyCliOptions options = recording(r);
  // Replaces the recording line callback, so "x" leaves no event. The exception passes through the
  // runner, yet the finish callback must have run by then.
  options.on_line = [](const std::string&) { throw std::runtime_error("sink closed"); };
  EXPECT_THROW(run_legacy_cli_process(sh("echo x; sleep 0.1"), "/", "db", options), std::runtime_error);
  EXPECT_EQ(r.events, (std::vector<std::string>{"started", "finished"}));
  // The shell may still be in its short sleep when the runner throws, so the test ends the group
  // itself.
  r.child->kill_group(SIGKILL);

  Recorded none;
  // No child exists when the program cannot be started, so neither the start nor the finish
  // callback may run.
  EXPECT_THROW(run_legacy_cli_process({"/nonexistent/quorvane-engine"}, "/", "db", recording(none)),
               base::ProcessError);
  EXPECT_TRUE(none.events.empty());
}

// Whether `pid` runs (a zombie awaiting collection does not).
bool runs(pid_t pid) {
  // A stat line reads like "1234 (ffmpeg) Z 1 ...", with the state right after the closing
  // bracket. A file that can no longer be read means the process is gone, which also counts as not
  // running.
  auto stat = base::read_text("/proc/" + std::to_string(pid) + "/stat");
  return stat && stat->find(") Z") == std::string::npos;
}

// Once a render child's exit is seen, no ffmpeg of its session runs on, not
// one in a process group of its own either: not when the child was killed on
// its own, nor when it ended leaving one.
TEST(LegacyCliRunner, AChildsExitEndsTheToolsItsSessionStillRuns) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* then;  // what the child does once its ffmpeg runs
    bool kill_child;
    bool timed;  // waited for with a limit, as the queue's runner does
  };
  // In the first case exec turns the shell into sleep under the same pid, so the kill hits the
  // very process being waited for. In the second the shell exits by itself with ffmpeg still in
  // the background.
  for (const Case& c : {Case{"killed on its own", "exec sleep 60", true, true},
                        Case{"ending normally", "exit 0", false, false}}) {
    TempDir dir;
    // The script writes the pid to a .tmp file and renames it, so once this path exists it holds
    // the whole number, not an empty file caught halfway.
    const fs::path pidfile = dir.path() / "tool.pid";
    base::ProcessSpec spec;
    // Job control puts the ffmpeg in a group of its own, as a tool's runner
    // with a time-out of its own does.
    spec.argv = {"bash", "-c",
                 "set -m; ffmpeg -nostdin -v error -re -f lavfi -i nullsrc -t 60 -f null - & echo $! > " +
                     pidfile.string() + ".tmp && mv " + pidfile.string() + ".tmp " + pidfile.string() + "; " + c.then};
    // Job control moves ffmpeg to another process group but not to another session, so it still
    // belongs to the one opened here.
    spec.new_session = true;
    base::ChildProcess child(spec);
    ASSERT_TRUE(qtest::eventually([&] { return fs::exists(pidfile); }, 10s)) << c.name;
    const pid_t tool = std::stoi(base::read_text(pidfile).value_or("0"));
    ASSERT_TRUE(runs(tool)) << c.name;
    // Without this check the test could pass merely because a signal to the child's own group had
    // reached ffmpeg too.
    ASSERT_NE(::getpgid(tool), child.pid()) << c.name << ": the tool must lead a group of its own";
    if (c.kill_child) ::kill(child.pid(), SIGKILL);
    std::optional<int> status;
    if (c.timed) {
      // With a limit, wait_render_child returns empty when the time passes without an exit, so it
      // is asked again until it has a status.
      ASSERT_TRUE(qtest::eventually([&] { return (status = wait_render_child(child, 100ms)).has_value(); }, 10s))
          << c.name;
    } else {
      status = wait_render_child(child);
    }
    EXPECT_EQ(status, c.kill_child ? -SIGKILL : 0) << c.name;
    // ffmpeg reads its input in real time for 60 seconds, so it cannot have finished by itself
    // within these waits.
    EXPECT_TRUE(qtest::eventually([&] { return !runs(tool); }, 2s)) << c.name << ": ffmpeg runs on";
    // Keeps a failed run from leaving ffmpeg behind for the rest of its minute.
    if (runs(tool)) ::kill(tool, SIGKILL);
  }
}

// The installed form of the render child command.
MarketingCommandBuilder installed_form() {
  // The third argument is unused. A given interpreter becomes the program, otherwise
  // "quorvane-engine" does, and the arguments follow the marketing flag unchanged.
  return [](const std::vector<std::string>& args, const std::optional<std::string>& interpreter,
            const std::optional<std::string>&) {
    std::vector<std::string> argv{interpreter.value_or("quorvane-engine"), "--quorvane-marketing"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
}

RenderPlan plan_of(RenderPass pass, std::vector<RenderTarget> targets) {
  return RenderPlan(RenderRequest("p1", pass, targets), targets, std::string(64, 'a'));
}

// The ids are deliberately not in sorted order: "fx9,fx2" must keep the order of the plan, both in
// effect_ids and in the single --only-pips argument.
TEST(PipPreparation, BuildsOneChildCommandForThePipsInPlanOrder) {
  const LegacyCliPipPreparationExecutor executor(installed_form());
  const auto command =
      executor.command(plan_of(RenderPass::prepare, {{RenderTargetKind::pip, "fx9"}, {RenderTargetKind::pip, "fx2"}}),
                       "/opt/quorvane/quorvane-engine", "entry.py", "/p/assets", "/p/work");
  EXPECT_EQ(command.project_id, "p1");
  EXPECT_EQ(command.effect_ids, (std::vector<std::string>{"fx9", "fx2"}));
  EXPECT_EQ(command.argv,
            (std::vector<std::string>{"/opt/quorvane/quorvane-engine", "--quorvane-marketing", "marketing", "render",
                                      "--project-id", "p1", "--assets", "/p/assets", "--only-pips", "fx9,fx2",
                                      "--stages", "voice,measure", "--work-dir", "/p/work"}));
}

TEST(PipPreparation, RefusesPlansThatAreNotPipPreparations) {
  const LegacyCliPipPreparationExecutor executor(installed_form());
  struct Case {
    RenderPlan plan;
    const char* message;
  };
  // Each plan breaks one rule: the wrong pass, no targets, or a target of another kind beside a
  // valid PIP. The last shows that a mixed plan is refused whole and not filtered down to its
  // PIPs.
  const Case cases[] = {
      {plan_of(RenderPass::final, {{RenderTargetKind::pip, "fx1"}}),
       "PIP preparation requires a prepare render plan"},
      {plan_of(RenderPass::prepare, {}), "PIP preparation requires one or more PIP targets"},
      {plan_of(RenderPass::prepare, {{RenderTargetKind::pip, "fx1"}, {RenderTargetKind::hyperframes, "h1"}}),
       "PIP preparation requires one or more PIP targets"},
  };
  for (const auto& c : cases) {
    try {
      executor.command(c.plan, "engine", "entry.py", "/a", "/w");
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const PipExecutionError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace domain::rendering
