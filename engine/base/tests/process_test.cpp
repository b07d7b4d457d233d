#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(Process, ArgvIsPassedVerbatimWithoutAShell) {
  auto r = base::run_process({.argv = {"printf", "%s|", "a b", "$HOME", "; echo hacked"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "a b|$HOME|; echo hacked|");
}

TEST(Process, CapturedOutputIsKeptByteForByte) {
  // Binary output (a raw video frame, say) holds "\r\n" pairs and NUL bytes.
  auto r = base::run_process({.argv = {"printf", "a\\r\\nb\\rc\\000d\\n\\n"}});
  EXPECT_EQ(r.output, std::string("a\r\nb\rc\0d\n\n", 10));
}

TEST(Process, LinesEnvironmentAndWorkingFolder) {
  std::vector<std::string> lines;
  base::ProcessSpec spec{.argv = {"sh", "-c", "echo one; echo \"$Q_TEST_VAR\"; pwd; printf tail"},
                         .env = {{"Q_TEST_VAR", "from-parent"}},
                         .cwd = std::filesystem::path("/tmp")};
  auto r = base::run_process(spec, std::nullopt, [&](std::string_view l, bool) { lines.emplace_back(l); });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "from-parent", "/tmp", "tail"}));
}

TEST(Process, SeparateOrMergedStderrAndExitCodes) {
  auto sep = base::run_process({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}, .merge_stderr = false});
  EXPECT_EQ(sep.exit_code, 3);
  EXPECT_EQ(sep.output, "out\n");
  EXPECT_EQ(sep.error, "err\n");
  auto merged = base::run_process({.argv = {"sh", "-c", "echo out; echo err >&2"}});
  EXPECT_EQ(merged.output, "out\nerr\n");
  auto killed = base::run_process({.argv = {"sh", "-c", "kill -TERM $$"}});
  EXPECT_EQ(killed.exit_code, -SIGTERM);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  qtest::TempDir dir;
  auto pidfile = dir.path() / "grandchild.pid";
  auto start = std::chrono::steady_clock::now();
  auto r = base::run_process(
      {.argv = {"sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"}}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto text = base::read_text(pidfile);
  ASSERT_TRUE(text);
  pid_t grandchild = std::stoi(*text);
  std::this_thread::sleep_for(100ms);
  // The grandchild was in the group and is gone (or a zombie of init awaiting collection).
  bool gone = ::kill(grandchild, 0) != 0;
  if (!gone) {
    auto stat = base::read_text("/proc/" + std::to_string(grandchild) + "/stat");
    gone = !stat || stat->find(") Z") != std::string::npos;
  }
  EXPECT_TRUE(gone);
}

TEST(Process, StdinPipeAndMissingProgram) {
  base::ChildProcess child({.argv = {"cat"}, .stdin_pipe = true});
  child.write_stdin("hello\nworld\n");
  child.close_stdin();
  std::vector<std::string> lines;
  EXPECT_TRUE(child.pump([&](std::string_view l, bool) { lines.emplace_back(l); }));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world"}));
  EXPECT_THROW(base::ChildProcess({.argv = {"no-such-program-q"}}), base::ProcessError);
  EXPECT_THROW(base::ChildProcess({.argv = {}}), base::ProcessError);
}

// Running (not a zombie waiting for a reaper that never comes).
bool running(pid_t pid) {
  auto stat = base::read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->compare(close, 3, ") Z") != 0;
}

// Waits for a pid file the script writes and reads it.
pid_t pid_from(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    auto text = base::read_text(file);
    if (text && !text->empty() && text->back() == '\n') return std::stoi(*text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(Process, EndTreeReachesHelpersThatLeftTheGroup) {
  // The program starts a helper in a session of its own (as a command line
  // starts its browser), which itself has a child in that session. A polite
  // program ends its helper on SIGTERM; a deaf one ignores the signal.
  struct Case {
    const char* name;
    const char* on_term;
    bool by_child;  // through the child handle, else by its recorded id
  };
  const Case cases[] = {
      {"polite", "trap 'kill -TERM -$(cat \"$H\"); exit 0' TERM", true},
      {"deaf", "trap '' TERM", true},
      {"deaf, by recorded id", "trap '' TERM", false},
  };
  for (const auto& c : cases) {
    qtest::TempDir dir;
    const auto helper_file = dir.path() / "helper.pid";
    const auto grandchild_file = dir.path() / "grandchild.pid";
    base::ProcessSpec spec;
    spec.argv = {"sh", "-c",
                 std::string(c.on_term) +
                     "\nsetsid sh -c 'echo $$ > \"$H\"; sleep 300 & echo $! > \"$G\"; wait' &\nwhile :; do sleep 0.05; done"};
    spec.env = {{"H", helper_file.string()}, {"G", grandchild_file.string()}};
    base::ChildProcess child(spec);
    const pid_t helper = pid_from(helper_file);
    const pid_t grandchild = pid_from(grandchild_file);
    ASSERT_GT(helper, 0) << c.name;
    ASSERT_GT(grandchild, 0) << c.name;
    ASSERT_NE(getpgid(helper), child.pid()) << c.name << ": the helper must have left the group";

    const auto grace = 1500ms;
    const auto start = std::chrono::steady_clock::now();
    if (c.by_child) {
      child.end_tree(grace);
    } else {
      base::end_process_tree(child.pid(), grace);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(running(child.pid())) << c.name;
    EXPECT_FALSE(running(helper)) << c.name;
    EXPECT_FALSE(running(grandchild)) << c.name;
    if (std::string(c.name) == "polite") EXPECT_LT(took, grace) << c.name << ": a polite program is not waited for";
    else EXPECT_GE(took, grace) << c.name << ": SIGTERM comes first";
    EXPECT_LT(took, grace + 3s) << c.name;
  }
  // Nothing happens without an id, or for one that is gone.
  base::end_process_tree(0, 10ms);
  base::end_process_tree(-1, 10ms);
}

// A session's members end with it, those in process groups of their own
// (a tool with a time-out of its own) among them, and so does what a member
// started in a session of its own (a browser); the leader's own children in
// sessions of their own (a driver that ends itself) are left alone. Whether
// the leader still runs (a stop) or was killed on its own first (kill -9).
TEST(Process, KillSessionEndsEveryMemberAndWhatTheyStarted) {
  for (const bool leader_killed_first : {false, true}) {
    SCOPED_TRACE(leader_killed_first ? "leader killed first" : "leader running");
    qtest::TempDir dir;
    const auto file = [&](const char* name) { return (dir.path() / name).string(); };
    base::ProcessSpec spec;
    spec.new_session = true;
    spec.argv = {"bash", "-c",
                 "setsid sh -c 'echo $$ > \"$D\"; exec sleep 300' &\n"
                 "set -m\n"
                 "sleep 300 & echo $! > \"$G\"\n"
                 "bash -c 'setsid sh -c \"echo \\$\\$ > $H; exec sleep 300\" & wait' &\n"
                 "while :; do sleep 0.05; done"};
    spec.env = {{"D", file("driver.pid")}, {"G", file("grouped.pid")}, {"H", file("helper.pid")}};
    base::ChildProcess leader(spec);
    const pid_t driver = pid_from(file("driver.pid"));
    const pid_t grouped = pid_from(file("grouped.pid"));
    const pid_t helper = pid_from(file("helper.pid"));
    ASSERT_GT(driver, 0);
    ASSERT_GT(grouped, 0);
    ASSERT_GT(helper, 0);
    ASSERT_EQ(getsid(grouped), leader.pid());
    ASSERT_NE(getpgid(grouped), leader.pid()) << "the member must lead a group of its own";
    ASSERT_NE(getsid(helper), leader.pid()) << "the helper must have left the session";
    ASSERT_NE(getsid(driver), leader.pid()) << "the driver must have left the session";

    if (leader_killed_first) {
      ::kill(leader.pid(), SIGKILL);
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(leader.pid()), &info, WEXITED | WNOWAIT), 0);
    }
    leader.kill_session();
    EXPECT_EQ(leader.wait(), -SIGKILL);
    EXPECT_FALSE(running(grouped));
    EXPECT_FALSE(running(helper));
    EXPECT_TRUE(running(driver));
    ::kill(driver, SIGKILL);
  }
  // Nothing happens without an id.
  base::kill_session(0);
  base::kill_session(-1);
}

TEST(Process, ATimedOutRunEndsTheTreeWhenAsked) {
  qtest::TempDir dir;
  const auto helper_file = dir.path() / "helper.pid";
  base::ProcessSpec spec;
  spec.argv = {"sh", "-c", "setsid sh -c 'echo $$ > \"$H\"; exec sleep 300' & while :; do sleep 0.05; done"};
  spec.env = {{"H", helper_file.string()}};
  spec.end_tree_grace = 200ms;
  auto r = base::run_process(spec, 500ms);
  EXPECT_TRUE(r.timed_out);
  const pid_t helper = pid_from(helper_file);
  ASSERT_GT(helper, 0);
  EXPECT_FALSE(running(helper));
}

}  // namespace
