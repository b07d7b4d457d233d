/*
 * Checks how an engine process chooses its port and host, notices that its parent has died, and
 * writes its log files. The port, host and watchdog cases pass their settings in a table, so the
 * real environment does not affect them. The logging cases work on process-wide logger state,
 * which is why their fixture turns stderr output off and on again around each test.
 */
#include "tessarine_shared/frozen_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Table = base::env::Table;

tessarine_shared::EnvLookup frozen_entry_lookup(Table t) { return base::env::of(std::move(t)); }

// A source that does not parse is skipped without an error. With "abc" as argument and " 9002 " in
// Q_PORT the result is 9002; "-1" or "12a" in Q_PORT falls through to 8765.
TEST(ResolvePort, ArgumentThenVariableThenDefault) {
  struct Case {
    std::vector<std::string> argv;
    Table env;
    // Wider than a port number because values such as 70000 come back unchanged.
    unsigned long long expected;
  };
  const Case cases[] = {
      {{"engine", "9001"}, {{"Q_PORT", "9002"}}, 9001},
      {{"engine", "abc"}, {{"Q_PORT", " 9002 "}}, 9002},
      {{"engine", "abc"}, {{"Q_PORT", "-1"}}, 8765},
      {{"engine"}, {{"Q_PORT", "12a"}}, 8765},
      {{"engine", ""}, {}, 8765},
      {{"engine", "0"}, {}, 0},  // no range test: 0 is accepted
      {{"engine", "70000"}, {}, 70000},
      {{"engine", " 9001"}, {}, 8765},  // the argument is not trimmed
  };
  for (const auto& c : cases)
    EXPECT_EQ(tessarine_shared::resolve_port(c.argv, frozen_entry_lookup(c.env), 8765, "Q_PORT"), c.expected)
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
}

TEST(ResolveHost, TrimmedOrLoopback) {
  EXPECT_EQ(tessarine_shared::resolve_host(frozen_entry_lookup({{"Q_HOST", " 0.0.0.0 "}}), "Q_HOST"), "0.0.0.0");
  EXPECT_EQ(tessarine_shared::resolve_host(frozen_entry_lookup({{"Q_HOST", "  "}}), "Q_HOST"), "127.0.0.1");
  EXPECT_EQ(tessarine_shared::resolve_host(frozen_entry_lookup({}), "Q_HOST"), "127.0.0.1");
}

TEST(ParentWatchdog, OneTestAndThreadStartRules) {
  int exits = 0;
  auto on_exit = [&] { ++exits; };
  // Without a parent pid nothing is tested, so on_exit stays uncalled even though this callback
  // would report the parent dead.
  EXPECT_FALSE(tessarine_shared::watch_parent_once(std::nullopt, [](long long) { return false; }, on_exit));
  EXPECT_FALSE(tessarine_shared::watch_parent_once(42, [](long long) { return true; }, on_exit));
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(tessarine_shared::watch_parent_once(42, [](long long) { return false; }, on_exit));
  EXPECT_EQ(exits, 1);

  // The variable must hold digits only, apart from blanks around them; a sign is refused too.
  // False means that no watch was started.
  for (const char* bad : {"12a", "", "  ", "-3", "+4"})
    EXPECT_FALSE(tessarine_shared::start_parent_watchdog(frozen_entry_lookup({{"Q_PPID", bad}}), "Q_PPID")) << bad;
  EXPECT_FALSE(tessarine_shared::start_parent_watchdog(frozen_entry_lookup({}), "Q_PPID"));

  // A parent that lives for two tests and then dies ends the watch.
  std::atomic<int> tests{0};
  std::atomic<bool> ended{false};
  // The counter makes the first two tests return true (1 < 3, 2 < 3) and the third false (3 < 3),
  // which triggers the exit callback.
  auto watchdog = tessarine_shared::start_parent_watchdog(
      frozen_entry_lookup({{"Q_PPID", " 77 "}}), "Q_PPID", 0.01,
      [&](long long pid) { EXPECT_EQ(pid, 77); return ++tests < 3; }, [&] { ended = true; });
  ASSERT_TRUE(watchdog);
  // Waits at most 300 times 10 ms, about three seconds, so a watch that never ends fails the test
  // instead of hanging it.
  for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
  // Still 3, so no further test followed the one that found the parent dead.
  EXPECT_EQ(tests.load(), 3);
}

// SetUp only names the folder and does not create it; a test that needs it beforehand creates it
// itself.
class FileLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "logs";
    base::log::set_stderr_enabled(false);
  }
  void TearDown() override { base::log::set_stderr_enabled(true); }
  qtest::TempDir tmp_;
  fs::path dir_;
};

TEST_F(FileLoggingTest, RotatesBeforeALineWouldReachTheLimit) {
  fs::create_directories(dir_);
  auto file = dir_ / "engine.log";
  auto sink = base::log::make_rotating_file_sink(file, 200, 2);
  base::log::add_root_sink(sink);
  auto logger = base::log::get("tessarine.test");
  std::string payload(60, 'a');  // each line is a little over 100 bytes
  for (int i = 0; i < 7; ++i) logger->info("{} {}", i, payload);
  // The root logger outlives the test, so the sink has to be detached; the flush then puts its
  // last bytes on disk before the files are read.
  base::log::remove_root_sink(sink);
  sink->flush();

  // 7 lines, 1 per file: the current file, .1 and .2 hold the last three.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(dir_ / "engine.log.1"));
  EXPECT_TRUE(fs::exists(dir_ / "engine.log.2"));
  EXPECT_FALSE(fs::exists(dir_ / "engine.log.3"));
  EXPECT_NE(base::read_text(file)->find("6 aaa"), std::string::npos);
  EXPECT_NE(base::read_text(dir_ / "engine.log.1")->find("5 aaa"), std::string::npos);
  EXPECT_NE(base::read_text(dir_ / "engine.log.2")->find("4 aaa"), std::string::npos);
  for (const auto& f : {file, dir_ / "engine.log.1"}) EXPECT_LT(fs::file_size(f), 200u);
}

TEST_F(FileLoggingTest, LineLayoutLevelsAndNamedLoggersReachTheFile) {
  auto path = tessarine_shared::configure_file_logging(dir_.string(), "quorvane-engine");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_ / "quorvane-engine.log");
  base::log::get("tessarine.requests")->warn("GET /api/projects 404 3ms");
  base::log::get("tessarine.errors")->error("boom");
  base::log::get("tessarine.requests")->debug("not at INFO");
  auto text = base::read_text(*path).value_or("");
  // regex_match must cover the whole text, so the debug line would break the match if it were
  // written. The pattern also fixes the comma before the milliseconds and the word WARNING.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING \[tessarine\.requests\] GET /api/projects 404 3ms\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR \[tessarine\.errors\] boom\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(FileLoggingTest, NoFileWithoutAFolderOrWhenItCannotBeMade) {
  EXPECT_FALSE(tessarine_shared::configure_file_logging(std::nullopt, "x"));
  EXPECT_FALSE(tessarine_shared::configure_file_logging(std::string("   "), "x"));
  fs::create_directories(dir_);
  // An ordinary file where a parent folder is needed makes "plainfile/logs" impossible to create,
  // even for root. The failure comes back as an empty result, not as an exception.
  base::atomic_write(dir_ / "plainfile", "");
  EXPECT_FALSE(tessarine_shared::configure_file_logging((dir_ / "plainfile" / "logs").string(), "x"));
}

}  // namespace
