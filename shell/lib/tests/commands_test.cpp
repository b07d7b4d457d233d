// The page's commands through the dispatcher: names and arguments, plug-in
// grants, the loopback probes against small servers, the credential commands
// on a store in memory, and the engine half of the setup hook.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "engine_sidecar/engine_control.h"
#include "lib/commands.h"
#include "lib/permissions.h"
#include "shell_support.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A credential store in memory; `reachable` false makes every call fail as a
// missing service would.
class MemoryCredentialStore : public CredentialStore {
 public:
  // Tests flip this flag in mid-test to make the store fail, and they read or plant entries in the
  // map directly.
  bool reachable = true;
  std::map<std::string, std::string> secrets;

  Status open() override {
    if (!reachable) return std::string("The name org.freedesktop.secrets was not provided by any .service files");
    return std::nullopt;
  }

  Read read(const std::string& target) override {
    // The lock keeps the map whole if commands reach the store from more than one thread.
    std::lock_guard lock(mutex_);
    if (!reachable) return {Read::Kind::failed, {}, "no secret service"};
    auto it = secrets.find(target);
    if (it == secrets.end()) return {Read::Kind::missing, {}, {}};
    return {Read::Kind::found, it->second, {}};
  }

  // The account is dropped and the target alone is the key, so a second write to a target replaces
  // the first secret.
  Status write(const std::string& target, const std::string&, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    if (!reachable) return std::string("no secret service");
    secrets[target] = secret;
    return std::nullopt;
  }

  Status remove(const std::string& target) override {
    std::lock_guard lock(mutex_);
    if (!reachable) return std::string("no secret service");
    // erase returns the number of entries removed; zero gives the same text as the libsecret store
    // does for no match.
    if (!secrets.erase(target)) return std::string("No matching entry found in secure storage");
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
};

// Turns the dispatcher's callback into a blocking call: the callback fills the promise and the
// test waits on its future. After 30 seconds it answers with "no answer", so a command that never
// calls back shows up as a failed expectation and not as a hung run.
CommandAnswer call(Shell& sh, const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
  std::promise<CommandAnswer> done;
  auto answer = done.get_future();
  dispatch_command(sh, name, args, [&done](CommandAnswer a) { done.set_value(std::move(a)); });
  if (answer.wait_for(30s) != std::future_status::ready) return CommandAnswer{false, nullptr, "no answer"};
  return answer.get();
}

class Commands : public ::testing::Test {
 protected:
  // Each test gets its own family path inside a temporary folder; the "Tessarine" folder itself is
  // not created here. Both health URLs point at free ports, so a real engine running on the
  // machine cannot change the results, and a test that starts a server replaces the URL.
  void SetUp() override {
    app_.family_dir = [this]() -> std::optional<fs::path> { return family_.path() / "Tessarine"; };
    sh_.engine_health_url = "http://127.0.0.1:" + std::to_string(e2e::free_port()) + "/health";
    sh_.nimbrel_health_url = "http://127.0.0.1:" + std::to_string(e2e::free_port()) + "/health";
  }
  e2e::TempDir family_;
  ShellApp app_;
  MemoryCredentialStore store_;
  // Declared after app_ and store_ because members are built in declaration order and this one is
  // constructed from both.
  Shell sh_{app_, store_};
};

TEST_F(Commands, NamesAndArguments) {
  EXPECT_EQ(call(sh_, "no_such").error, "command no_such not found");
  // A missing argument and one of the wrong type give the same text, which names the argument the
  // command expects.
  EXPECT_EQ(call(sh_, "set_data_location").error, "invalid argument \"path\" for set_data_location");
  EXPECT_EQ(call(sh_, "set_data_location", {{"path", 5}}).error, "invalid argument \"path\" for set_data_location");
  // The unknown key "text" is not reported; the error is about the absent "content".
  EXPECT_EQ(call(sh_, "write_shared_auth", {{"text", "x"}}).error, "invalid argument \"content\" for write_shared_auth");
  // The fixture never sets up an engine, so both engine commands answer with an error.
  EXPECT_EQ(call(sh_, "get_engine_status").error, "this build does not run a bundled engine");
  EXPECT_EQ(call(sh_, "restart_engine").error, "this build does not run a bundled engine");
  // The token handed over here must come back from the command unchanged.
  app_.manage_engine_token("");
  auto token = call(sh_, "get_engine_token");
  EXPECT_TRUE(token.ok);
  EXPECT_EQ(token.value, "");
}

TEST_F(Commands, DataLocationCommands) {
  e2e::TempDir media;
  // Before anything is saved the answer is null, not an error.
  EXPECT_EQ(call(sh_, "get_data_location").value, nullptr);
  // The path is padded with blanks to show that the trimmed form is both answered and stored.
  auto set = call(sh_, "set_data_location", {{"path", " " + media.path().string() + " "}});
  ASSERT_TRUE(set.ok) << set.error;
  EXPECT_EQ(set.value, media.path().string());
  EXPECT_EQ(call(sh_, "get_data_location").value, media.path().string());
  EXPECT_EQ(call(sh_, "clear_data_location").value, nullptr);
  // The file is already gone after the first clear, and clearing again must still succeed.
  EXPECT_TRUE(call(sh_, "clear_data_location").ok);
}

TEST_F(Commands, PluginGrants) {
  // Pins the size of the grant table, so adding or removing a grant has to be matched here.
  EXPECT_EQ(granted_plugin_commands().size(), 97u);
  struct Case {
    std::string name;
    nlohmann::json args;
    bool ok;
    nlohmann::json want;  // the answer, or the error text
  };
  // The rows cover the three outcomes: commands that are not granted, one that is granted but not
  // served by this shell, and path and app commands that are answered. A row with {} for its
  // arguments passes JSON null, not an empty object, so the app commands must accept that too.
  std::vector<Case> cases = {
      {"plugin:shell|open", {{"path", "https://x"}}, false, "plugin:shell|open not allowed"},
      {"plugin:dialog|confirm", {}, false, "plugin:dialog|confirm not allowed"},
      {"plugin:dialog|ask", {}, false, "plugin:dialog|ask not allowed"},
      {"plugin:log|log", {}, false, "plugin:log|log not allowed"},
      {"plugin:dialog|message", {}, false, "plugin:dialog|message is not supported by this shell"},
      {"plugin:path|join", {{"paths", {"a", "b", "c.txt"}}}, true, "a/b/c.txt"},
      {"plugin:path|join", {{"paths", "a"}}, false, "invalid argument \"paths\" for plugin:path|join"},
      {"plugin:path|basename", {{"path", "/x/y.mp4"}, {"ext", ".mp4"}}, true, "y"},
      {"plugin:path|dirname", {{"path", "/x/y.mp4"}}, true, "/x"},
      {"plugin:path|extname", {{"path", "/x/y.mp4"}}, true, "mp4"},
      {"plugin:path|is_absolute", {{"path", "x/y"}}, true, false},
      {"plugin:path|normalize", {{"path", "/a/./b/../c"}}, true, "/a/c"},
      {"plugin:app|name", {}, true, "Quorvane"},
      {"plugin:app|version", {}, true, "0.2.1"},
      {"plugin:app|identifier", {}, true, "dev.morvenix.quorvane"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(sh_, c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << a.error;
    if (c.ok) {
      // Dumping and parsing again gives a plain nlohmann::json, so the comparison is by content
      // and key order does not matter.
      EXPECT_EQ(nlohmann::json::parse(a.value.dump()), c.want);
    } else {
      EXPECT_EQ(a.error, c.want.get<std::string>());
    }
  }
}

TEST_F(Commands, CheckServer) {
  EXPECT_EQ(call(sh_, "check_server").value, false);  // nothing listening
  // Any body is unnecessary: an empty 204 answer counts as a running server, while the 503 below
  // does not, although it carries valid JSON.
  shell_test::HealthServer no_content(204, "");
  sh_.engine_health_url = no_content.url();
  EXPECT_EQ(call(sh_, "check_server").value, true);
  shell_test::HealthServer unavailable(503, "{}");
  sh_.engine_health_url = unavailable.url();
  EXPECT_EQ(call(sh_, "check_server").value, false);
}

TEST_F(Commands, DiscoverNimbrelEngine) {
  const std::string not_responding = "Kelvora engine is not responding on localhost:8767";
  const std::string mismatch = "Kelvora protocol mismatch (expected 1)";
  const std::string unhealthy = "Kelvora engine health check did not report healthy";
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // "available" needs "healthy" to be the boolean true, and "compatible" also needs protocol 1.
  // The string "true" therefore gives unavailable, yet protocol 1 is still reported. A protocol of
  // -1 is reported as null, while an empty version is kept as an empty text. A body that is not
  // JSON, or a status of 500 even with a good body, counts as not responding, and nothing from the
  // body is passed on.
  std::vector<Case> cases = {
      {200, R"({"healthy":true,"protocol":1,"version":"0.9.0"})",
       R"({"available":true,"compatible":true,"version":"0.9.0","protocol":1,"reason":null,"foreign_engine":false})"},
      {200, R"({"healthy":true,"protocol":2})",
       R"({"available":true,"compatible":false,"version":null,"protocol":2,"reason":")" + mismatch +
           R"(","foreign_engine":false})"},
      {200, R"({"healthy":true,"version":""})",
       R"({"available":true,"compatible":false,"version":"","protocol":null,"reason":")" + mismatch +
           R"(","foreign_engine":false})"},
      {200, R"({"healthy":true,"protocol":-1})",
       R"({"available":true,"compatible":false,"version":null,"protocol":null,"reason":")" + mismatch +
           R"(","foreign_engine":false})"},
      {200, R"({"healthy":"true","protocol":1})",
       R"({"available":false,"compatible":false,"version":null,"protocol":1,"reason":")" + unhealthy +
           R"(","foreign_engine":false})"},
      {200, "not json",
       R"({"available":false,"compatible":false,"version":null,"protocol":null,"reason":")" + not_responding +
           R"(","foreign_engine":false})"},
      {500, R"({"healthy":true,"protocol":1})",
       R"({"available":false,"compatible":false,"version":null,"protocol":null,"reason":")" + not_responding +
           R"(","foreign_engine":false})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    shell_test::HealthServer server(c.status, c.body);
    sh_.nimbrel_health_url = server.url();
    // Compares the dumped text, so the order of the keys and the explicit nulls are part of what
    // is checked.
    EXPECT_EQ(call(sh_, "discover_nimbrel_engine").value.dump(), c.want);
  }
}

// The server is told to stall, so the command has to end by its own time limit and report the
// engine as not responding.
TEST_F(Commands, StalledAssistantGivesUpAfterTwoSeconds) {
  shell_test::HealthServer stalled(200, R"({"healthy":true,"protocol":1})", true);
  sh_.nimbrel_health_url = stalled.url();
  auto start = std::chrono::steady_clock::now();
  auto a = call(sh_, "discover_nimbrel_engine");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.value["reason"], "Kelvora engine is not responding on localhost:8767");
  // The lower bound shows that the command really waited for its limit of about two seconds, with
  // 100 ms of tolerance; the upper bound leaves room for a slow machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

// Walks the shared sign-in through empty, written, refused, cleared and unreachable states on one
// store; each step relies on what the one before it left behind.
TEST_F(Commands, SharedSignInOnTheStore) {
  EXPECT_EQ(call(sh_, "read_shared_auth").value, nullptr);
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "\u3042";  // 3,000 UTF-8 bytes, 1,000 UTF-16 units
  // This text is accepted at 3,000 UTF-8 bytes, while 2,000 ASCII letters are refused below. The
  // limit therefore cannot count UTF-8 bytes; it fits a count of UTF-16 units, where the two are
  // 1,000 and 2,000.
  EXPECT_EQ(call(sh_, "write_shared_auth", {{"content", long_text}}).value, true);
  EXPECT_EQ(call(sh_, "read_shared_auth").value, long_text);
  EXPECT_EQ(store_.secrets.count("shared-session.com.morvenix.tessarine"), 1u);
  EXPECT_EQ(call(sh_, "write_shared_auth", {{"content", std::string(2000, 'a')}}).value, false);
  // 1,280 units must still be accepted, so the limit lies somewhere from 1,280 up to 1,999.
  EXPECT_EQ(call(sh_, "write_shared_auth", {{"content", std::string(1280, 'a')}}).value, true);
  EXPECT_EQ(call(sh_, "clear_shared_auth").value, true);
  // Nothing is left to remove, so the second clear answers false without being an error.
  EXPECT_EQ(call(sh_, "clear_shared_auth").value, false);

  // With the store unreachable the shared sign-in commands fold the failure into null or false,
  // whereas the host secret command reports it. rfind with position 0 tests for a prefix, because
  // the store's own text follows.
  store_.reachable = false;
  EXPECT_EQ(call(sh_, "read_shared_auth").value, nullptr);
  EXPECT_EQ(call(sh_, "write_shared_auth", {{"content", "x"}}).value, false);
  EXPECT_EQ(call(sh_, "clear_shared_auth").value, false);
  EXPECT_EQ(call(sh_, "get_nimbrel_host_secret").error.rfind("could not access the OS keyring: ", 0), 0u);
}

// The first call makes and stores the secret, and later calls must return that same value. The
// test then plants values in the store to see how existing entries are treated.
TEST_F(Commands, HostSecretIsMadeOnceAndBlanksAreRefused) {
  auto first = call(sh_, "get_nimbrel_host_secret");
  ASSERT_TRUE(first.ok) << first.error;
  std::string secret = first.value;
  // 64 lowercase hex digits, which stand for 32 bytes.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(store_.secrets["nimbrel-host-secret@com.morvenix.tessarine"], secret);
  EXPECT_EQ(call(sh_, "get_nimbrel_host_secret").value, secret);
  store_.secrets["nimbrel-host-secret@com.morvenix.tessarine"] = " x ";
  EXPECT_EQ(call(sh_, "get_nimbrel_host_secret").value, " x ");  // untrimmed
  // A secret of blanks alone is an error, and the check below shows that the entry is left as it
  // was and no new secret is written over it.
  store_.secrets["nimbrel-host-secret@com.morvenix.tessarine"] = "   ";
  EXPECT_EQ(call(sh_, "get_nimbrel_host_secret").error, "the stored Kelvora host secret is empty");
  EXPECT_EQ(store_.secrets["nimbrel-host-secret@com.morvenix.tessarine"], "   ");
}

// Runs the setup hook against a fake engine and real files in a temporary home. The family folder
// is created up front so that a test can put a data-root file there before calling setup_engine.
class SetupEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.family_dir = [this]() -> std::optional<fs::path> { return home_.path() / "Tessarine"; };
    app_.resource_dir = [this] { return Result<fs::path>::ok(fake_.resource_dir()); };
    fs::create_directories(home_.path() / "Tessarine");
    fake_.script(nlohmann::json::object());
  }
  // XDG_DATA_HOME is set after the caller's variables and overrides them, so the default data
  // folder stays inside the temporary home. The lambda holds its own copy of the map and can
  // outlive this call.
  EnvLookup env(std::map<std::string, std::string> vars) {
    vars["XDG_DATA_HOME"] = (home_.path() / "xdg").string();
    return [vars](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
  shell_test::FakeEngine fake_;
  e2e::TempDir home_;
  ShellApp app_;
};

TEST_F(SetupEngine, DefaultFolderIsCreatedAndTheEngineStarted) {
  // A false result means that setup had no error to report.
  EXPECT_FALSE(setup_engine(app_, env({})));
  // With no variable and no data-root file the choice falls to the default folder, which setup
  // must create itself.
  fs::path data = home_.path() / "xdg" / "dev.morvenix.quorvane" / "data";
  EXPECT_TRUE(fs::is_directory(data));
  ASSERT_TRUE(app_.engine_state());
  EXPECT_EQ(app_.engine_state()->data_dir, data);
  EXPECT_EQ(app_.engine_token(), "");
  // The fake engine logs the environment it was started with, which proves that the chosen folder
  // reached the child process.
  EXPECT_EQ(fake_.log()["env"]["QUORVANE_DATA_DIR"], data.string());
}

// A root that is a number makes the choice of the folder fail. Setup then stops before there is
// any engine state, reports one line on standard error and leaves the token empty.
TEST_F(SetupEngine, BadDataRootMeansNoEngineState) {
  std::ofstream(home_.path() / "Tessarine" / "quorvane-data-root.json") << "{\"root\":5}";
  testing::internal::CaptureStderr();
  auto err = setup_engine(app_, env({}));
  std::string text = testing::internal::GetCapturedStderr();
  std::string file = (home_.path() / "Tessarine" / "quorvane-data-root.json").string();
  EXPECT_EQ(text, "[quorvane] engine did not start: " + file + " has no valid \"root\"\n");
  EXPECT_FALSE(app_.engine_state());
  EXPECT_EQ(app_.engine_token(), "");
}

TEST_F(SetupEngine, UncreatableFolderAndFailedLaunch) {
  // A plain file stands where the parent folder should be, so creating the folder fails whatever
  // rights the test runs with.
  std::ofstream(home_.path() / "plain") << "x";
  testing::internal::CaptureStderr();
  auto err = setup_engine(app_, env({{"QUORVANE_DATA_DIR", (home_.path() / "plain" / "d").string()}}));
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.rfind("[quorvane] engine did not start: cannot create data dir " + (home_.path() / "plain" / "d").string() + ": ", 0), 0u) << text;
  EXPECT_FALSE(app_.engine_state());

  // Here the data folder is fine but the engine program is missing. Unlike the folder failure
  // above, the engine state exists afterwards and its status can be asked for, giving stopped.
  ShellApp other;
  other.family_dir = app_.family_dir;
  other.resource_dir = [] { return Result<fs::path>::ok(fs::path("/nonexistent")); };
  testing::internal::CaptureStderr();
  setup_engine(other, env({}));
  text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "[quorvane] engine did not start: quorvane-engine is missing from this installation (/nonexistent/sidecars/quorvane-engine)\n");
  ASSERT_TRUE(other.engine_state());
  EXPECT_EQ(get_engine_status(other).value->status, EnginePhase::stopped);
}

}  // namespace
}  // namespace shell
