// The engine as the desktop shell starts it: port and host choice, the
// parent watchdog, data folders and the log file, seen from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>

#include "base/files.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(EngineRunner, PortArgumentWinsOverTheVariable) {
  e2e::TempDir data;
  // Both ports are known to the test, so it can check that one serves and that the other stays
  // silent.
  int arg_port = e2e::free_port(), env_port = e2e::free_port();
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(arg_port)},
                      e2e::engine_env(data.path(), {{"QUORVANE_ENGINE_PORT", std::to_string(env_port)}}));
  EXPECT_EQ(e2e::wait_http(arg_port), 200);
  // The engine already answers on the argument's port by now, so a short wait is enough to show
  // that nothing serves on the variable's port.
  EXPECT_FALSE(e2e::wait_http(env_port, "/health", 200ms));
}

TEST(EngineRunner, NonNumericArgumentFallsBackToTheTrimmedVariable) {
  e2e::TempDir data;
  int env_port = e2e::free_port();
  // "abc" holds no number, and the spaces around the variable's value have to be stripped before
  // it is read as a port.
  e2e::Program engine({e2e::bin("quorvane-engine"), "abc"},
                      e2e::engine_env(data.path(), {{"QUORVANE_ENGINE_PORT", " " + std::to_string(env_port) + " "}}));
  EXPECT_EQ(e2e::wait_http(env_port), 200);
}

TEST(EngineRunner, PortAboveTheRangeIsRefusedNotTruncated) {
  e2e::TempDir data;
  // 65536 + p would wrap to p in a 16-bit port field.
  int p = e2e::free_port();
  // With p = 40000 the argument is 105536, and 105536 modulo 65536 is 40000 again. An engine that
  // cut the number to 16 bits would therefore serve on p, which the last check rules out.
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(65536 + p)}, e2e::engine_env(data.path()));
  auto status = engine.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(engine.output().find("out of range"), std::string::npos) << engine.output();
  EXPECT_FALSE(e2e::wait_http(p, "/health", 200ms));
}

TEST(EngineRunner, ParentIdZeroEndsTheEngineAtOnceWithStatusZero) {
  e2e::TempDir data;
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(e2e::free_port())},
                      e2e::engine_env(data.path(), {{"QUORVANE_ENGINE_PARENT_PID", "0"}}));
  // wait_exit gives an optional, and an empty one never equals 0, so an engine still running after
  // 5 seconds fails this line too.
  EXPECT_EQ(engine.wait_exit(5s), 0);
}

TEST(EngineRunner, EngineEndsWithinSecondsOfItsParent) {
  e2e::TempDir data;
  // The sleep process only plays the parent: the engine is told its id through the variable but is
  // really started by this test.
  base::ChildProcess parent({.argv = {"sleep", "60"}, .capture = false});
  int port = e2e::free_port();
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(port)},
                      e2e::engine_env(data.path(), {{"QUORVANE_ENGINE_PARENT_PID", std::to_string(parent.pid())}}));
  // The engine must be serving while the parent lives, or its later exit would not show that the
  // parent's death caused it.
  ASSERT_EQ(e2e::wait_http(port), 200);
  parent.kill_group(SIGKILL);
  // A killed process keeps its id as a zombie until it is waited for, so a check for that id could
  // still find it. Reaping it here makes the parent truly gone before the 5 seconds start.
  parent.wait();
  EXPECT_EQ(engine.wait_exit(5s), 0);
}

TEST(EngineRunner, MalformedParentIdStartsNoWatchdog) {
  e2e::TempDir data;
  int port = e2e::free_port();
  // A lenient parser would read "12a" as 12 and watch an unrelated process id; the value has to be
  // rejected whole.
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(port)},
                      e2e::engine_env(data.path(), {{"QUORVANE_ENGINE_PARENT_PID", "12a"}}));
  ASSERT_EQ(e2e::wait_http(port), 200);
  // An empty result means still running, which is what is wanted here.
  EXPECT_FALSE(engine.wait_exit(300ms));
}

TEST(EngineRunner, DataFoldersAndLogFileAreMadeEvenWhenPathsPointElsewhere) {
  e2e::TempDir data, elsewhere;
  int port = e2e::free_port();
  // Both variables point into the second folder, yet the default folders are still expected under
  // the data root.
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(port)},
                      e2e::engine_env(data.path(), {{"QUORVANE_PROJECTS_DIR", (elsewhere.path() / "p").string()},
                                                    {"QUORVANE_DB_PATH", (elsewhere.path() / "x.db").string()}}));
  ASSERT_EQ(e2e::wait_http(port), 200);
  for (const char* sub : {"quorvane-projects", "hyperframes", "hyperframes-drafts", "pellowin-data"})
    EXPECT_TRUE(fs::is_directory(data.path() / sub)) << sub;
  EXPECT_TRUE(fs::exists(data.path() / "quorvane-engine.log"));
}

TEST(EngineRunner, BlankDataFolderMakesNoDataRootAndStillServes) {
  // The engine runs inside cwd, so whatever it makes by a relative path shows up there, while the
  // bootstrap database is sent to another folder to keep it out of the listing.
  e2e::TempDir cwd, bootstrap;
  int port = e2e::free_port();
  e2e::Program engine(
      {e2e::bin("quorvane-engine"), std::to_string(port)},
      e2e::engine_env("   ", {{"QUORVANE_BOOTSTRAP_DB_PATH", (bootstrap.path() / "bootstrap.sqlite3").string()}}),
      cwd.path());
  ASSERT_EQ(e2e::wait_http(port), 200);
  // No data-root folders and no log file; only the database and the
  // engine's claim on its folder, at the development default beside the
  // working folder.
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(cwd.path()))
    entries.push_back(fs::relative(e.path(), cwd.path()).string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared by
  // position. '-' sorts before '.', which puts quorvane-engine.lock ahead of quorvane.db.
  std::sort(entries.begin(), entries.end());
  // At least three, not exactly three: SQLite may keep journal files beside the database, and
  // their longer names sort after quorvane.db. The assertion also guards the indexing below.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0], "data");
  EXPECT_EQ(entries[1], "data/quorvane-engine.lock");
  EXPECT_EQ(entries[2], "data/quorvane.db");
  // rfind from position 0 can only match at the start, so this is a prefix test.
  for (const auto& e : entries) EXPECT_EQ(e.rfind("data", 0), 0u) << e;
}

TEST(EngineRunner, UnwritableLogFolderStillServes) {
  e2e::TempDir dir;
  // A data root whose log file cannot be made: "quorvane-engine.log" is a folder.
  fs::create_directories(dir.path() / "quorvane-engine.log");
  int port = e2e::free_port();
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(port)}, e2e::engine_env(dir.path()));
  // Failing to open the log must not stop the engine from starting.
  EXPECT_EQ(e2e::wait_http(port), 200);
}

}  // namespace

namespace {

TEST(EngineModes, McpAnywhereWinsAndMakesNoFolders) {
  e2e::TempDir data;
  // --mcp comes last, after a complete-looking marketing command, to show that its position does
  // not matter.
  e2e::Program engine({e2e::bin("quorvane-engine"), "--quorvane-marketing", "marketing", "--mcp"},
                      e2e::engine_env(data.path()));
  EXPECT_EQ(engine.wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST(EngineModes, CommandLineModeReportsUsageErrors) {
  e2e::TempDir data;
  e2e::Program engine({e2e::bin("quorvane-engine"), "--quorvane-marketing", "nonsense"},
                      e2e::engine_env(data.path()));
  auto status = engine.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2) << "a usage error, not a failed command";
  EXPECT_NE(engine.output().find("Usage: quorvane-engine --quorvane-marketing"), std::string::npos)
      << engine.output();
  // Unlike the --mcp run above, this mode prepares the data folders even when the command itself
  // is refused.
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "quorvane-projects"));
}

}  // namespace
