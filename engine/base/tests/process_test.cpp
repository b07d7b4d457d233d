#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
