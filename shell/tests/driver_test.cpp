// The shell's engine half as a program: the real engine started, watched,
// killed from outside, restarted and ended with the shell, seen through the
// driver's lines, the endpoint file and /proc.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "shell_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::Driver;
using shell_test::eventually;

// Gives each test a home folder of its own, so the endpoint file, the data folder and the
// bootstrap database of one run are not seen by another. Tests that prepare files in family() must
// do so before they construct the Driver.
class ShellDriver : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() {
    // XDG_DATA_HOME and HOME point to different places on purpose: the tests expect the engine's
    // data under the first, but the family folder under HOME, as family() spells out.
    return {
        {"HOME", home_.path().string()},
        {"LOCALAPPDATA", ""},
        {"XDG_DATA_HOME", (home_.path() / "xdg").string()},
        {"QUORVANE_DATA_DIR", ""},
        {"QUORVANE_ENGINE_HOST", ""},
        {"QUORVANE_BOOTSTRAP_DB_PATH", (home_.path() / "bootstrap.sqlite3").string()},
        // Nothing outside this machine: both family servers point at closed ports.
        {"TESSARINE_DOWNLOAD_SERVER_URL", "http://127.0.0.1:9"},
        {"QUORVANE_AUTH_SERVER", "http://127.0.0.1:" + std::to_string(e2e::free_port())},
    };
  }
  fs::path family() { return home_.path() / ".local" / "share" / "Tessarine"; }
  fs::path endpoint() { return family() / "quorvane-endpoint.json"; }
  // A missing file reads as an empty string, so a comparison fails with that text instead of
  // throwing.
  std::string endpoint_text() {
    std::ifstream in(endpoint());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // An error reply counts as not running, so this can be polled while the engine is still coming
  // up.
  bool running(Driver& d) {
    auto r = d.request("get_engine_status");
    return r.contains("ok") && r["ok"]["status"] == "running";
  }
  // Waits until the driver has exactly one child, because during a restart there may briefly be
  // none or two. Answers -1 when that never happens, which callers catch with ASSERT_GT before
  // they use the pid in kill, where -1 would address every process.
  pid_t engine_pid(Driver& d) {
    std::vector<pid_t> kids;
    eventually([&] { return (kids = shell_test::children_of(d.pid())).size() == 1; });
    return kids.size() == 1 ? kids[0] : -1;
  }

  e2e::TempDir home_;
};

// Follows one driver through three engines: the first is killed from outside, the second is
// replaced while running, the third ends with the shell. Each stage relies on the state the one
// before left, so the order matters.
TEST_F(ShellDriver, RealEngineLaunchKillRestartAndExit) {
  Driver d(env());
  ASSERT_TRUE(eventually([&] { return fs::exists(endpoint()); }));
  // The pid in the file is the driver's, not the engine's. The seconds may have no fraction or one
  // of 3, 6 or 9 digits, and the offset must be written +00:00.
  std::regex pattern(R"(\{"baseUrl":"http://127\.0\.0\.1:8765","pid":)" + std::to_string(d.pid()) +
                     R"(,"startedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\})");
  EXPECT_TRUE(std::regex_match(endpoint_text(), pattern)) << endpoint_text();

  pid_t engine = engine_pid(d);
  ASSERT_GT(engine, 0);
  EXPECT_EQ(shell_test::proc_cmdline(engine), (std::vector<std::string>{e2e::bin("sidecars/quorvane-engine"), "8765"}));
  auto environ = shell_test::proc_environ(engine);
  fs::path data = home_.path() / "xdg" / "dev.morvenix.quorvane" / "data";
  EXPECT_EQ(environ["TESSARINE_MODE"], "installed");
  EXPECT_EQ(environ["QUORVANE_DATA_DIR"], data.string());
  EXPECT_EQ(environ["QUORVANE_ENGINE_PORT"], "8765");
  EXPECT_EQ(environ["QUORVANE_ENGINE_PARENT_PID"], std::to_string(d.pid()));
  // count tells a variable that is absent from one that is set but empty; indexing would not.
  EXPECT_EQ(environ.count("TESSARINE_ENGINE_TOKEN"), 0u);
  EXPECT_TRUE(fs::is_directory(data));

  ASSERT_TRUE(eventually([&] { return running(d); }, 30s)) << d.stderr_text();
  EXPECT_EQ(d.request("check_server")["ok"], true);
  EXPECT_EQ(d.request("get_engine_token")["ok"], "");

  ::kill(engine, SIGKILL);
  auto event = d.wait_event("engine-stopped", 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["reason"], "quorvane-engine was killed (out of memory or ended from outside)");
  // An engine ended by a signal has no exit code, so the payload carries null and not a number.
  EXPECT_EQ((*event)["payload"]["code"], nullptr);
  EXPECT_EQ((*event)["payload"]["crashLoop"], false);
  EXPECT_TRUE(d.wait_stderr("[quorvane] quorvane-engine was killed (out of memory or ended from outside)\n", 5s));
  // Checked without polling: the file must already be gone once the stop has been reported.
  EXPECT_FALSE(fs::exists(endpoint()));
  auto status = d.request("get_engine_status");
  EXPECT_EQ(status["ok"]["status"], "stopped");
  // The status repeats the event's payload, so a page that missed the event can still learn why
  // the engine ended.
  EXPECT_EQ(status["ok"]["lastExit"], (*event)["payload"]);

  auto restarted = d.request("restart_engine");
  // Comparing the dumped text also pins the set of keys, and shows that the restart clears the
  // earlier exit.
  EXPECT_EQ(restarted["ok"].dump(), R"({"lastExit":null,"status":"starting"})");
  ASSERT_TRUE(eventually([&] { return running(d); }, 30s)) << d.stderr_text();
  EXPECT_TRUE(fs::exists(endpoint()));
  pid_t second = engine_pid(d);
  ASSERT_GT(second, 0);
  // A new pid proves that a fresh process is answering.
  EXPECT_NE(second, engine);

  // A restart of a running engine: the new one starts on the data folder the
  // old one held, so it must find the folder free.
  restarted = d.request("restart_engine");
  EXPECT_EQ(restarted["ok"].dump(), R"({"lastExit":null,"status":"starting"})");
  ASSERT_TRUE(eventually([&] { return running(d); }, 30s)) << d.stderr_text();
  pid_t third = engine_pid(d);
  ASSERT_GT(third, 0);
  EXPECT_NE(third, second);
  // Replacing a running engine on request must not be announced as a stop.
  EXPECT_FALSE(d.wait_event("engine-stopped", 100ms));

  // End of input is the driver's signal to leave; it must take the engine along and exit with 0.
  d.close_input();
  EXPECT_EQ(d.wait_exit(15s), 0);
  EXPECT_TRUE(eventually([&] { return !shell_test::process_alive(third); }, 5s));
  EXPECT_FALSE(fs::exists(endpoint()));
}

// An interrupt has to end in an orderly exit with code 0, not in death by the signal, or the
// engine and the endpoint file could be left behind.
TEST_F(ShellDriver, InterruptEndsTheEngineAndRemovesTheEndpoint) {
  Driver d(env());
  ASSERT_TRUE(eventually([&] { return fs::exists(endpoint()); }));
  pid_t engine = engine_pid(d);
  ASSERT_GT(engine, 0);
  ::kill(d.pid(), SIGINT);
  EXPECT_EQ(d.wait_exit(10s), 0);
  EXPECT_TRUE(eventually([&] { return !shell_test::process_alive(engine); }, 5s));
  EXPECT_FALSE(fs::exists(endpoint()));
  EXPECT_FALSE(d.wait_event("engine-stopped", 100ms));
}

// With a data root that does not exist the shell must stay up and keep answering: commands that
// need the engine report an error or false, while the others work as usual.
TEST_F(ShellDriver, BadDataRootRunsWithoutAnEngine) {
  fs::create_directories(family());
  std::string missing = (home_.path() / "gone").string();
  std::ofstream(family() / "quorvane-data-root.json") << "{\"root\":\"" + missing + "\"}";
  Driver d(env());
  EXPECT_TRUE(d.wait_stderr("[quorvane] engine did not start: data location " + missing + " is not available", 10s))
      << d.stderr_text();
  EXPECT_EQ(d.request("get_engine_status")["error"], "this build does not run a bundled engine");
  // rfind with position 0 only matches at the start, so this compares the beginning of the message
  // and leaves its ending open.
  EXPECT_EQ(d.request("get_data_location")["error"].get<std::string>().rfind("data location " + missing, 0), 0u);
  EXPECT_EQ(d.request("check_server")["ok"], false);
  auto discovery = d.request("discover_nimbrel_engine");
  EXPECT_EQ(discovery["ok"]["reason"], "Kelvora engine is not responding on localhost:8767");
  EXPECT_EQ(d.request("plugin:path|join", {{"paths", {"a", "b"}}})["ok"], "a/b");
  EXPECT_EQ(d.request("plugin:shell|open")["error"], "plugin:shell|open not allowed");

  d.send_raw("this is not json");
  // A line that cannot be parsed has no id to echo, so the answer carries null. The driver must
  // survive it, since the test goes on to end it with SIGTERM.
  auto line = d.next_line(5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->dump(), R"({"error":"invalid request","id":null})");
  EXPECT_FALSE(fs::exists(endpoint()));

  ::kill(d.pid(), SIGTERM);
  EXPECT_EQ(d.wait_exit(10s), 0);
}

}  // namespace
