// The command runner against real child processes.
#include "pellowin_core/runner.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/env_testing.h"
#include "base/files.h"
#include "pellowin_core/paths.h"
#include "support.h"
#include "support/process_env.h"
#include "support/load_wait.h"

namespace pellowin_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The scheduler state letter of a process ('T' stopped, 'S' sleeping ...).
char process_state(pid_t pid) {
  // The line reads like "12 (name) S 1 ...", and the name may itself hold spaces or parentheses.
  // Searching for the last ')' finds its true end, and the state letter sits two characters on. A
  // process that has gone gives '?'.
  auto stat = base::read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return '?';
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? '?' : (*stat)[close + 2];
}

// Whether a stop signal has taken `pid`: stopped itself, or waiting
// uninterruptibly on a child that the stop caught between vfork and exec.
bool held(pid_t pid) {
  char state = process_state(pid);
  return state == 'T' || state == 'D';
}

// Output and signals arrive while the test is running on, so checks on them are repeated up to a
// limit instead of being made once.
bool eventually(const std::function<bool()>& test, std::chrono::milliseconds limit = 5s) {
  return qtest::eventually(test, limit, 10ms);
}

// The text is a printf format, so printf itself turns \\r into a carriage return and %% into one
// percent sign. Empty lines are dropped, and a last line without a line end still counts, as "b"
// does in the first case.
TEST(ManagedCommand, LinesEndAtLineFeedsAndCarriageReturns) {
  struct Case {
    const char* output;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\\r\\nb", {"a", "b"}},
      {"10%%\\r20%%\\r100%%\\n", {"10%", "20%", "100%"}},
      {"\\n\\nx\\n\\n", {"x"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto cmd = start_command({"printf", c.output}, fs::temp_directory_path());
    EXPECT_EQ(cmd->wait(), 0);
    // The end of the process does not mean that its output has been read to the end, hence the
    // wait. The version goes up by one for each line kept.
    EXPECT_TRUE(eventually([&] { return cmd->output_version() == c.lines.size(); })) << c.output;
    EXPECT_EQ(cmd->snapshot_output(), c.lines) << c.output;
  }
}

TEST(ManagedCommand, KeepsTheLast400Lines) {
  auto cmd = start_command({"seq", "1", "1000"}, fs::temp_directory_path());
  EXPECT_EQ(cmd->wait(), 0);
  // The version counts the lines received, not those still held: it reaches 1000 although only 400
  // remain.
  ASSERT_TRUE(eventually([&] { return cmd->output_version() == 1000; }));
  EXPECT_EQ(cmd->snapshot_output(2), (std::vector<std::string>{"999", "1000"}));
  // Asking for more than is held returns what there is. Of 1000 lines the last 400 start at 1000 -
  // 400 + 1 = 601.
  auto all = cmd->snapshot_output(5000);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(all.front(), "601");
}

TEST(ManagedCommand, SignalsReachTheWholeGroup) {
  e2e::TempDir dir;
  // The shell runs "sleep" children, so only a group-wide signal stops both.
  auto cmd = start_command(
      {"sh", "-c",
       "trap 'echo saved' USR1; trap 'echo stopping; exit 3' USR2; echo ready; "
       "while :; do echo tick >> ticks; sleep 0.05; done"},
      dir.path());
  // "ready" is printed after both traps are set. A USR1 or USR2 sent earlier would end the shell
  // by its default action.
  ASSERT_TRUE(eventually([&] { return cmd->output_version() >= 1; }));

  cmd->pause();
  EXPECT_TRUE(cmd->paused());
  // A stop signal takes effect some time after it is sent, so the tick file is read as a baseline
  // only once the shell is seen to be held.
  ASSERT_TRUE(eventually([&] { return held(cmd->pid()); }));
  auto ticks = base::read_text(dir.path() / "ticks").value_or("");
  // Long enough for about six rounds of the 0.05 second loop if the group were still running.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(base::read_text(dir.path() / "ticks").value_or(""), ticks) << "a stopped group makes no progress";

  cmd->resume();
  EXPECT_FALSE(cmd->paused());
  EXPECT_TRUE(eventually([&] { return base::read_text(dir.path() / "ticks").value_or("") != ticks; }));

  cmd->request_save();
  EXPECT_TRUE(eventually([&] {
    auto lines = cmd->snapshot_output();
    return std::find(lines.begin(), lines.end(), "saved") != lines.end();
  }));
  // The save trap prints and returns to the loop, so the command must still be running after it.
  EXPECT_FALSE(cmd->poll());

  cmd->request_save_and_stop();
  // The exit code 3 comes from the USR2 trap, which shows that the command ended itself and was
  // not killed.
  EXPECT_EQ(cmd->wait(), 3);
  cmd->pause();  // after the exit: nothing
  EXPECT_FALSE(cmd->paused());

  auto other = start_command({"sleep", "30"}, dir.path());
  other->pause();
  ASSERT_TRUE(eventually([&] { return process_state(other->pid()) == 'T'; }));
  // A stopped process does not act on SIGINT until it is continued. Without that step the wait
  // below would last as long as the stop.
  other->interrupt();  // continues the stopped group first, then interrupts it
  EXPECT_FALSE(other->paused());
  // Death by a signal is reported as the negative signal number, which keeps it apart from
  // ordinary exit codes.
  EXPECT_EQ(other->wait(), -SIGINT);
}

TEST(StreamScript, SnapshotsTruncationAndTheEnd) {
  e2e::TempDir dir;
  base::atomic_write(dir.path() / "count.sh", "printf 'abcdefghijklmnopqrstuvwxy'\n");
  base::atomic_write(dir.path() / "fail.sh", "echo one\necho two\nexit 5\n");
  ::setenv("PELLOWIN_VOICE_CLONE_DIR", dir.path().c_str(), 1);
  // The interpreter lookup accepts this existing file for whatever environment name is passed, and
  // a command built this way needs no wrapper script.
  base::env::set_overlay("PELLOWIN_VOICE_PYTHON", "/bin/sh");
  // The environment name picks /bin/sh as the interpreter (PELLOWIN_VOICE_PYTHON).
  std::vector<std::string> snaps;
  stream_script("count.sh", {}, "any", [&](const std::string& s) { snaps.push_back(s); }, 10);
  ASSERT_GE(snaps.size(), 2u);
  // The first snapshot holds the command line alone, before any output has come in.
  EXPECT_EQ(snaps.front(), "$ /bin/sh " + (dir.path() / "count.sh").string() + "\n\n");
  // With a limit of 10, the 25 letters a to y shrink to the last ten, p to y, and the command line
  // is cut off as well. The truncation line and the closing message come on top of the limit.
  EXPECT_EQ(snaps.back(), std::string(TRUNCATION_LINE) + "pqrstuvwxy" + "\n\nCommand finished successfully.\n");

  snaps.clear();
  try {
    stream_script("fail.sh", {}, "any", [&](const std::string& s) { snaps.push_back(s); });
    FAIL() << "expected PellowinCommandError";
  } catch (const PellowinCommandError& e) {
    EXPECT_EQ(e.returncode(), 5);
  }
  ASSERT_GE(snaps.size(), 4u);  // the command, each line, the end
  const std::string head = "$ /bin/sh " + (dir.path() / "fail.sh").string() + "\n\n";
  // Snapshots in between may vary in number, so this one is looked for anywhere, and only the last
  // two are pinned by position.
  EXPECT_NE(std::find(snaps.begin(), snaps.end(), head + "one\n"), snaps.end());
  EXPECT_EQ(snaps[snaps.size() - 2], head + "one\ntwo\n");
  // The callback receives the failure message before the exception leaves stream_script, so a
  // viewer of the snapshots sees how the command ended.
  EXPECT_EQ(snaps.back(), head + "one\ntwo\n\n\nCommand failed with exit code 5.\n");
  base::env::testing::drop_overlay("PELLOWIN_VOICE_PYTHON");
  ::unsetenv("PELLOWIN_VOICE_CLONE_DIR");
}

TEST(BuildScriptCommand, FindsScriptInterpreterAndWrapper) {
  e2e::TempDir dir;
  // The process environment, as this binary's other fixtures set it: an
  // overlay would outlive the test and hide their values.
  qtest::SavedProcessEnv saved_env;
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  ::setenv("TESSARINE_MODE", "dev", 1);
  // An empty overlay value counts as unset and also hides a value in the process environment, so
  // the search goes on to the conda folder under HOME.
  base::env::set_overlay("PELLOWIN_VOICE_PYTHON", "");
  ::setenv("PELLOWIN_VOICE_CLONE_DIR", dir.path().c_str(), 1);
  base::atomic_write(dir.path() / "train.py", "");
  fs::path python = dir.path() / "home" / "miniconda3" / "envs" / "voice-x" / "bin" / "python";
  base::atomic_write(python, "");
  const std::string script = (dir.path() / "train.py").string();

  // Without an environment name the command uses plain python3, with no interpreter lookup and no
  // wrapper.
  EXPECT_EQ(build_script_command("train.py", {"--epochs", "3"}, std::nullopt),
            (std::vector<std::string>{"python3", script, "--epochs", "3"}));

  // Returns the text of a setup error, or a marker when nothing is thrown, so a missing error
  // shows up as a plain mismatch. Other exception types pass through and fail the test.
  auto message = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const ScriptSetupError& e) {
      return e.what();
    }
    return "<no error>";
  };
  // Three calls each get one step further: the script is missing, then the interpreter, then the
  // wrapper. Each leaves only the next obstacle to report.
  EXPECT_EQ(message([] { build_script_command("missing.py", {}, std::nullopt); }),
            "Script not found: " + (dir.path() / "missing.py").string());
  EXPECT_EQ(message([] { build_script_command("train.py", {}, "no-such-env"); }),
            "Python for conda env 'no-such-env' was not found. Run setup first.");
  EXPECT_EQ(message([] { build_script_command("train.py", {}, "voice-x"); }),
            "Environment wrapper not found: " + (dir.path() / "run_in_voice_x_env.sh").string());

  base::atomic_write(dir.path() / "run_in_voice_x_env.sh", "");
  EXPECT_EQ(build_script_command("train.py", {"a"}, "voice-x"),
            (std::vector<std::string>{"bash", (dir.path() / "run_in_voice_x_env.sh").string(), python.string(), script,
                                      "a"}));
  // This is the same interpreter file as before, yet the wrapper disappears from the command. What
  // decides is whether the voice setting supplied the interpreter, not its path.
  base::env::set_overlay("PELLOWIN_VOICE_PYTHON", python.string());
  EXPECT_EQ(build_script_command("train.py", {"a"}, "voice-x"),
            (std::vector<std::string>{python.string(), script, "a"}));
  base::env::testing::drop_overlay("PELLOWIN_VOICE_PYTHON");
  ::unsetenv("PELLOWIN_VOICE_CLONE_DIR");
}

TEST(RunCapture, BothStreamsExactlyAndNoThrow) {
  // Unlike the managed command, this one keeps the carriage return and the unterminated last line
  // as they are, holds the streams apart, and returns the exit code instead of throwing.
  auto r = run_capture({"sh", "-c", "printf 'out\\r\\nlast'; printf 'err' >&2; exit 7"});
  EXPECT_EQ(r.returncode, 7);
  EXPECT_EQ(r.stdout_text, "out\r\nlast");
  EXPECT_EQ(r.stderr_text, "err");
}

TEST(Run, NonZeroExitRaisesWithCommandAndCode) {
  EXPECT_NO_THROW(run({"true"}));
  try {
    run({"sh", "-c", "exit 4"}, fs::temp_directory_path());
    FAIL() << "expected PellowinCommandError";
  } catch (const PellowinCommandError& e) {
    EXPECT_EQ(e.returncode(), 4);
    // The arguments are joined with single spaces and no quoting, so "exit 4" can't be told from
    // two arguments in the message.
    EXPECT_EQ(std::string(e.what()), "Command failed with exit code 4: sh -c exit 4");
    EXPECT_EQ(std::string(e.type_name()), "PellowinCommandError");
  }
}

TEST(RunWithPause, PauseKeyOnAPseudoTerminal) {
  int master = -1, slave = -1;
  // The slave end stands for the user's terminal, and bytes written to the master end arrive there
  // as typed keys.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ::tcgetattr(slave, &before);
  e2e::TempDir dir;

  // An exception that left the thread function would terminate the whole test binary, so it is
  // carried out in this variable.
  std::exception_ptr failure;
  std::thread runner([&] {
    try {
      // Ticks until told to stop, so a slow machine cannot end it before the keys arrive.
      run_with_pause({"sh", "-c", "echo $$ > pid; while [ ! -e stop ]; do echo t >> ticks; sleep 0.05; done"},
                     dir.path(), PauseControl{.enabled = true}, slave);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // The shell creates the file empty before echo fills it. More than one byte means at least a
  // digit has been written.
  ASSERT_TRUE(eventually([&] { return base::read_text(dir.path() / "pid").value_or("").size() > 1; }));
  pid_t pid = std::stoi(*base::read_text(dir.path() / "pid"));
  // Keys typed before the terminal leaves line mode are flushed with it, so
  // the test types only once the runner has switched it.
  EXPECT_TRUE(eventually([&] {
    termios during{};
    ::tcgetattr(slave, &during);
    return !(during.c_lflag & ICANON);
  }));

  // If "x" toggled the pause too, the space after it would resume the command and the wait for a
  // held process would fail.
  ASSERT_EQ(::write(master, "x", 1), 1);  // not the toggle key
  ASSERT_EQ(::write(master, " ", 1), 1);
  EXPECT_TRUE(eventually([&] { return held(pid); }));
  auto ticks = base::read_text(dir.path() / "ticks").value_or("");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(base::read_text(dir.path() / "ticks").value_or(""), ticks);
  ASSERT_EQ(::write(master, " ", 1), 1);
  EXPECT_TRUE(eventually([&] { return base::read_text(dir.path() / "ticks").value_or("") != ticks; }));
  // Ends the loop with exit code 0, so the runner thread returns without an exception.
  base::atomic_write(dir.path() / "stop", "");
  // The join has to come first: after it, reading failure is free of a race and the terminal has
  // been restored.
  runner.join();
  EXPECT_FALSE(failure);
  termios after{};
  ::tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  // A failing command still restores the terminal and raises.
  EXPECT_THROW(run_with_pause({"sh", "-c", "exit 2"}, dir.path(), PauseControl{.enabled = true}, slave),
               PellowinCommandError);
  ::tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  ::close(master);
  ::close(slave);
}

TEST(RunnerArguments, SpeechArgumentsAndPathLists) {
  EXPECT_EQ(build_generate_audio_args("Hello", "/o.wav", "F5", std::nullopt, 1.0, 32, "cpu"),
            (std::vector<std::string>{"Hello", "--output", "/o.wav", "--model", "F5", "--speed", "1.0", "--nfe-steps",
                                      "32", "--device", "cpu"}));
  auto with_ref = build_generate_audio_args("Hi", "/o.wav", "F5", "/refs/a.wav", 0.85, 16, "cuda");
  // The reference adds two items at the end, 11 + 2 = 13, so the positions of the others do not
  // move.
  ASSERT_EQ(with_ref.size(), 13u);
  EXPECT_EQ(with_ref[6], "0.85");
  EXPECT_EQ(with_ref[11], "--ref-audio");
  EXPECT_EQ(with_ref[12], "/refs/a.wav");

  // The new folder goes in front of the existing value. The colon is written even when the
  // variable was absent, which gives "/opt/bin:".
  EXPECT_EQ(append_env_path({}, "PATH", "/opt/bin"), (std::map<std::string, std::string>{{"PATH", "/opt/bin:"}}));
  EXPECT_EQ(append_env_path({{"PATH", "/usr/bin"}, {"X", "1"}}, "PATH", "/opt/bin"),
            (std::map<std::string, std::string>{{"PATH", "/opt/bin:/usr/bin"}, {"X", "1"}}));
}

}  // namespace
}  // namespace pellowin_core
