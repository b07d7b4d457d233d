// The engine's launch, supervision, restart and stop, against the scripted
// fake engine in a resource folder of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "engine_sidecar/engine_control.h"
#include "shell_support.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::eventually;
using shell_test::read_json_file;

// Compares the tail left by different chunks: the same text split over four chunks or sent in one
// gives the same two lines, spaces around text are kept, a "\r" inside a line stays and an invalid
// byte becomes U+FFFD.
TEST(AppendOutput, LinesTable) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {{"a\r\n", "\r\n", "   \r\n", "b"}, {"a", "b"}},
      {{"a\r\n\r\n   \r\nb"}, {"a", "b"}},
      {{"  kept as is  \n"}, {"  kept as is  "}},
      {{"x\ry\n"}, {"x\ry"}},
      {{"bad \xff byte\n"}, {"bad \xEF\xBF\xBD byte"}},
  };
  for (auto& c : cases) {
    EngineStatus st;
    for (auto& chunk : c.chunks) append_output(st, chunk);
    EXPECT_EQ(std::vector<std::string>(st.tail.begin(), st.tail.end()), c.want);
  }
  EngineStatus st;
  for (int i = 1; i <= 45; ++i) append_output(st, "line " + std::to_string(i) + "\n");
  ASSERT_EQ(st.tail.size(), 40u);
  EXPECT_EQ(st.tail.front(), "line 6");
  EXPECT_EQ(st.tail.back(), "line 45");
}

// The rows also fix the precedence: code 0 beats signal 9, codes with no text of their own, such
// as -5, fall through to the general form, and neither code nor signal gives the bare word.
TEST(ExitReason, Table) {
  struct Case {
    std::optional<int32_t> code;
    std::optional<int> signal;
    std::string want;
  };
  std::vector<Case> cases = {
      {-1073741819, {}, "crashed (access violation)"},
      {-1073741510, {}, "was interrupted (Ctrl+C)"},
      {-1073740791, {}, "crashed (stack buffer overrun)"},
      {0, {}, "exited normally"},
      {0, 9, "exited normally"},
      {137, {}, "was killed (out of memory or ended from outside)"},
      {{}, 9, "was killed (out of memory or ended from outside)"},
      {{}, 15, "stopped on signal 15"},
      {1, {}, "exited with code 1"},
      {-5, {}, "exited with code -5"},
      {{}, {}, "stopped"},
  };
  for (auto& c : cases) EXPECT_EQ(exit_reason_text(c.code, c.signal), c.want);
}

TEST(RecordTermination, CrashLoopFromTheThirdQuickExitAndResetByALongRun) {
  EngineStatus st;
  uint64_t t = 1'000'000;
  // Mirrors what start_engine sets, except for the tail, child and last exit; quick_exits is left
  // alone, as in a real launch.
  auto launch = [&] {
    st.generation += 1;
    st.started_at_ms = t;
    st.stopping = false;
    st.phase = EnginePhase::starting;
  };
  std::vector<bool> flags;
  for (int i = 0; i < 3; ++i) {
    launch();
    // 2 seconds is below the 10-second limit, so the counter goes 1, 2, 3 and only the third end
    // is flagged.
    t += 2'000;
    auto exit = record_termination(st, QUORVANE_ENGINE, st.generation, t, {1, {}});
    ASSERT_TRUE(exit);
    flags.push_back(exit->crash_loop);
  }
  EXPECT_EQ(flags, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(st.quick_exits, 3u);
  launch();
  t += 30'000;
  auto exit = record_termination(st, QUORVANE_ENGINE, st.generation, t, {1, {}});
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->crash_loop);
  // 30 seconds is past the limit: the count restarts at 1, not 0, because this exit itself is
  // counted.
  EXPECT_EQ(st.quick_exits, 1u);
  EXPECT_EQ(st.phase, EnginePhase::stopped);

  // An older launch, or the shell's own stop, records nothing.
  launch();
  EXPECT_FALSE(record_termination(st, QUORVANE_ENGINE, st.generation - 1, t, {1, {}}));
  st.stopping = true;
  EXPECT_FALSE(record_termination(st, QUORVANE_ENGINE, st.generation, t, {1, {}}));
  // Still starting, as launch() left it: a refused report must not change the status.
  EXPECT_EQ(st.phase, EnginePhase::starting);
  // A clock before the start counts as no uptime.
  st.stopping = false;
  st.started_at_ms = t + 5'000;
  // The start lies 5 seconds ahead of t, so the uptime is taken as 0 and the count goes from 1 to
  // 2.
  EXPECT_TRUE(record_termination(st, QUORVANE_ENGINE, st.generation, t, {1, {}}));
  EXPECT_EQ(st.quick_exits, 2u);
}

TEST(Rfc3339, FractionDigitsFollowThePrecision) {
  EXPECT_EQ(rfc3339_utc(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000, 120'000'000), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000, 120'500'000), "2023-11-14T22:13:20.120500+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000, 120'500'100), "2023-11-14T22:13:20.120500100+00:00");
}

// The token needs both the flag and a non-empty value; each is left out once before the case that
// has both. The exact strings also fix the sorted key order that puts the token last.
TEST(EndpointText, CompactSortedTokenOnlyWhenEnabledAndSet) {
  EngineSpec with_token = QUORVANE_ENGINE;
  with_token.token_enabled = true;
  EXPECT_EQ(endpoint_text(QUORVANE_ENGINE, "tok", 42, "T"),
            R"({"baseUrl":"http://127.0.0.1:8765","pid":42,"startedAt":"T"})");
  EXPECT_EQ(endpoint_text(with_token, "", 42, "T"), R"({"baseUrl":"http://127.0.0.1:8765","pid":42,"startedAt":"T"})");
  EXPECT_EQ(endpoint_text(with_token, "tok", 42, "T"),
            R"({"baseUrl":"http://127.0.0.1:8765","pid":42,"startedAt":"T","token":"tok"})");
}

TEST(StatusReply, KeysInOrder) {
  LastExit exit{"quorvane-engine exited with code 1", 1, false, {"a", "b"}};
  EXPECT_EQ(status_reply_json({EnginePhase::stopped, exit}).dump(),
            R"({"status":"stopped","lastExit":{"reason":"quorvane-engine exited with code 1","code":1,"crashLoop":false,"tail":["a","b"]}})");
  EXPECT_EQ(status_reply_json({EnginePhase::starting, std::nullopt}).dump(), R"({"status":"starting","lastExit":null})");
}

// A listening socket on 127.0.0.1:port for as long as it lives.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing accepts here, so probe connections stay queued; a backlog of 64 has room for the 50
    // probes of a failing restart.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Runs the real launch and supervisor against a scripted engine, with ShellApp's callbacks
// replaced: resources, family folder, clock and events. A test writes a script, starts the engine
// and then waits for an event or a status, since the supervisor works on its own thread.
class Sidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_ = QUORVANE_ENGINE;
    // A free port for each test keeps it clear of 8765, where a real engine may be listening.
    spec_.port = static_cast<uint16_t>(e2e::free_port());
    app_.resource_dir = [this] { return Result<fs::path>::ok(fake_.resource_dir()); };
    app_.family_dir = [this]() -> std::optional<fs::path> { return family_.path() / "Tessarine"; };
    // Time stands still unless a test adds to clock_, so uptimes are exact and an untouched clock
    // makes each end a quick one.
    app_.clock_ms = [this] { return clock_.load(); };
    app_.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(name + " " + payload.dump());
    };
    app_.manage_engine_state(std::make_unique<EngineState>(family_.path() / "data", "", spec_));
  }
  EngineState& state() { return *app_.engine_state(); }
  fs::path endpoint() { return family_.path() / "Tessarine" / "quorvane-endpoint.json"; }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // started_at_ms is not copied and reads 0. The copy shares the child, so holding on to it keeps
  // the EngineChild object alive.
  EngineStatus copy_status() {
    return state().with_status([](EngineStatus& st) {
      EngineStatus c;
      c.tail = st.tail;
      c.last_exit = st.last_exit;
      c.generation = st.generation;
      c.quick_exits = st.quick_exits;
      c.phase = st.phase;
      c.stopping = st.stopping;
      c.child = st.child;
      return c;
    });
  }

  // EngineState keeps a reference to this object, so it has to be declared before app_ to outlive
  // it.
  EngineSpec spec_;
  shell_test::FakeEngine fake_;
  e2e::TempDir family_;
  std::atomic<uint64_t> clock_{1'000'000};
  std::mutex mutex_;
  std::vector<std::string> events_;
  ShellApp app_;  // last: its engine ends before the fixture's members
};

// Checks what the engine is handed and what is published. The endpoint's pid and the PARENT_PID
// variable are both the shell's, not the engine's.
TEST_F(Sidecar, LaunchPassesPortAndEnvironmentAndPublishesTheShellsPid) {
  fake_.script({{"listen", true}});
  ASSERT_FALSE(start_engine(app_));
  auto log = fake_.log();
  EXPECT_EQ(log["argv"], nlohmann::json::array({fake_.program().string(), std::to_string(spec_.port)}));
  auto env = log["env"];
  EXPECT_EQ(env["TESSARINE_MODE"], "installed");
  EXPECT_EQ(env["QUORVANE_DATA_DIR"], (family_.path() / "data").string());
  EXPECT_EQ(env["QUORVANE_ENGINE_PORT"], std::to_string(spec_.port));
  EXPECT_EQ(env["QUORVANE_ENGINE_PARENT_PID"], std::to_string(::getpid()));
  EXPECT_FALSE(env.contains("TESSARINE_ENGINE_TOKEN"));

  std::ifstream in(endpoint());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The start time comes from the system clock, not clock_, so the fraction may have 0, 3, 6 or 9
  // digits.
  std::regex pattern("\\{\"baseUrl\":\"http://127\\.0\\.0\\.1:" + std::to_string(spec_.port) + "\",\"pid\":" +
                     std::to_string(::getpid()) +
                     ",\"startedAt\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\"\\}");
  EXPECT_TRUE(std::regex_match(text, pattern)) << text;

  auto st = copy_status();
  EXPECT_EQ(st.generation, 1u);
  EXPECT_NE(st.phase, EnginePhase::stopped);
  // Asking is what moves the phase: each snapshot probes the port until the engine listens.
  EXPECT_TRUE(eventually([&] { return engine_status_snapshot(state()).status == EnginePhase::running; }));
}

// Blocked and ignored signals are inherited across exec, so the engine would begin deaf to SIGINT
// and SIGTERM unless they are reset on the way.
TEST_F(Sidecar, EngineStartsWithNoSignalBlockedOrIgnored) {
  // As the driver does: a signal thread owns SIGINT and SIGTERM, SIGPIPE is ignored.
  sigset_t quit, old;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  fake_.script(nlohmann::json::object());
  auto err = start_engine(app_);
  // Restored before the first assertion, so a failed launch does not leave later tests with the
  // changed mask.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ASSERT_FALSE(err);
  auto log = fake_.log();
  // The classic signals 1..31; the C library keeps real-time ones for itself.
  auto classic = [](const nlohmann::json& mask) { return std::stoull(mask.get<std::string>(), nullptr, 16) & 0x7fffffffull; };
  // The masks come as hexadecimal text with signal n at bit n - 1: a blocked SIGTERM (15) would
  // show as 0x4000.
  EXPECT_EQ(classic(log["SigBlk"]), 0u) << log["SigBlk"];
  EXPECT_EQ(classic(log["SigIgn"]), 0u) << log["SigIgn"];
}

TEST_F(Sidecar, StartingStaysStartingWhileNothingListens) {
  fake_.script(nlohmann::json::object());
  ASSERT_FALSE(start_engine(app_));
  EXPECT_EQ(engine_status_snapshot(state()).status, EnginePhase::starting);
}

// Follows one end through its effects. The blank lines are dropped, and the unterminated "b"
// reaches the tail only because the remainder of a pipe is flushed when it closes or the child is
// gone.
TEST_F(Sidecar, EndIsRecordedAnnouncedAndTheEndpointRemoved) {
  fake_.script({{"stdout", "a\r\n\r\n   \r\n"}, {"stderr", "b"}, {"sleep_ms", 100}, {"exit", 1}});
  testing::internal::CaptureStderr();
  ASSERT_FALSE(start_engine(app_));
  // The event is the supervisor's last step, after the error line and the endpoint's removal, so
  // once it is here both can be checked without further waiting.
  ASSERT_TRUE(eventually([&] { return !events().empty(); }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(events()[0],
            R"(engine-stopped {"reason":"quorvane-engine exited with code 1","code":1,"crashLoop":false,"tail":["a","b"]})");
  EXPECT_NE(err.find("[quorvane] quorvane-engine exited with code 1\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(endpoint()));
  auto st = copy_status();
  EXPECT_EQ(st.phase, EnginePhase::stopped);
  EXPECT_FALSE(st.child);
  EXPECT_EQ(st.quick_exits, 1u);
}

TEST_F(Sidecar, SignalsAndCodesReachTheReason) {
  struct Case {
    nlohmann::json script;
    std::string reason;
  };
  std::vector<Case> cases = {
      {{{"sleep_ms", 10}, {"signal", 15}}, "quorvane-engine stopped on signal 15"},
      {{{"sleep_ms", 10}, {"signal", 9}}, "quorvane-engine was killed (out of memory or ended from outside)"},
      {{{"sleep_ms", 10}, {"exit", 137}}, "quorvane-engine was killed (out of memory or ended from outside)"},
      {{{"sleep_ms", 10}, {"exit", 0}}, "quorvane-engine exited normally"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    fake_.script(cases[i].script);
    ASSERT_FALSE(start_engine(app_));
    // Each end must be recorded before the next launch; a newer generation would make the pending
    // one moot.
    ASSERT_TRUE(eventually([&] { return events().size() == i + 1; }));
    EXPECT_EQ(copy_status().last_exit->reason, cases[i].reason);
  }
}

TEST_F(Sidecar, QuickCrashesAcrossLaunchesFlagALoopUntilALongRun) {
  fake_.script({{"sleep_ms", 300}, {"exit", 3}});
  std::vector<uint64_t> uptimes = {2'000, 2'000, 2'000, 30'000};
  for (size_t i = 0; i < uptimes.size(); ++i) {
    ASSERT_FALSE(start_engine(app_));
    // Moved after the launch has noted its start and while the engine sleeps its 300 ms, so the
    // supervisor sees exactly this uptime.
    clock_ += uptimes[i];
    ASSERT_TRUE(eventually([&] { return events().size() == i + 1; }));
  }
  auto flag = [](const std::string& event) { return event.find("\"crashLoop\":true") != std::string::npos; };
  auto ev = events();
  EXPECT_EQ((std::vector<bool>{flag(ev[0]), flag(ev[1]), flag(ev[2]), flag(ev[3])}),
            (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(copy_status().quick_exits, 1u);
}

TEST(TokenLaunch, EnabledTokenReachesTheEngineAndTheEndpoint) {
  shell_test::FakeEngine fake;
  e2e::TempDir family;
  EngineSpec spec = QUORVANE_ENGINE;
  spec.port = static_cast<uint16_t>(e2e::free_port());
  spec.token_enabled = true;
  ShellApp app;
  app.resource_dir = [&] { return Result<fs::path>::ok(fake.resource_dir()); };
  app.family_dir = [&]() -> std::optional<fs::path> { return family.path(); };
  app.manage_engine_state(std::make_unique<EngineState>(family.path() / "data", "secret-token", spec));
  fake.script(nlohmann::json::object());
  ASSERT_FALSE(start_engine(app));
  EXPECT_EQ(fake.log()["env"]["TESSARINE_ENGINE_TOKEN"], "secret-token");
  auto endpoint = read_json_file(family.path() / "quorvane-endpoint.json");
  EXPECT_EQ(endpoint["token"], "secret-token");
  on_app_exit(app);
}

// Takes three failures in turn: no program, one that cannot be executed and no resource folder.
// They return before the status is changed or the endpoint written, hence generation 0 after the
// first two.
TEST_F(Sidecar, MissingOrUnrunnableProgramChangesNothing) {
  fs::remove(fake_.program());
  auto err = start_engine(app_);
  EXPECT_EQ(err.value_or(""), "quorvane-engine is missing from this installation (" + fake_.program().string() + ")");
  // The file exists but has no execute bit, so the check for presence passes and the spawn itself
  // fails.
  std::ofstream(fake_.program()) << "#!/bin/sh\n";
  ::chmod(fake_.program().c_str(), 0644);
  err = start_engine(app_);
  EXPECT_EQ(err.value_or(""), "quorvane-engine spawn failed: Permission denied");
  auto st = copy_status();
  EXPECT_EQ(st.generation, 0u);
  EXPECT_EQ(st.phase, EnginePhase::stopped);
  EXPECT_FALSE(fs::exists(endpoint()));
  app_.resource_dir = [] { return Result<fs::path>::fail("no folder"); };
  EXPECT_EQ(start_engine(app_).value_or(""), "could not resolve resource dir: no folder");
}

TEST_F(Sidecar, UnwritableFamilyFolderIsOneLineAndTheLaunchStands) {
  // A regular file in the path makes create_directories fail for any user, which a permission bit
  // would not do for root.
  std::ofstream(family_.path() / "plain") << "x";
  app_.family_dir = [this]() -> std::optional<fs::path> { return family_.path() / "plain" / "Tessarine"; };
  fake_.script(nlohmann::json::object());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start_engine(app_));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[tessarine-quorvane] could not publish endpoint in " + (family_.path() / "plain" / "Tessarine").string() + ": ", 0),
            0u)
      << err;
}

TEST_F(Sidecar, RestartEndsTheWholeTreeAndStartsAFreshGeneration) {
  fake_.script({{"grandchild", true}, {"stdout", "old line\n"}});
  ASSERT_FALSE(start_engine(app_));
  auto first = fake_.log();
  // The old line must be in the tail before the restart, or an empty tail afterwards would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return copy_status().tail.size() == 1; }));
  fake_.forget_log();
  fake_.script(nlohmann::json::object());
  auto reply = restart_engine(app_);
  ASSERT_TRUE(reply.has_value()) << reply.error;
  EXPECT_EQ(status_reply_json(*reply.value).dump(), R"({"status":"starting","lastExit":null})");
  // The old engine had ended before the new one started: it held the data
  // folder until then.
  EXPECT_FALSE(shell_test::process_alive(first["pid"].get<pid_t>()));
  auto second = fake_.log();
  EXPECT_NE(first["pid"], second["pid"]);
  // The grandchild lived in a session of its own and still went with the tree.
  EXPECT_TRUE(eventually([&] { return !shell_test::process_alive(first["grandchild"].get<pid_t>()); }));
  auto st = copy_status();
  EXPECT_EQ(st.generation, 2u);
  EXPECT_TRUE(st.tail.empty());
  EXPECT_FALSE(st.last_exit);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events().empty());  // the killed engine's end is the shell's own doing
  // The old supervisor must not have removed the new engine's file either.
  EXPECT_TRUE(fs::exists(endpoint()));
}

// The fake engine does not listen, so the test itself can take the port; restart then gives up
// after about 10 seconds of probing. By then the old engine is gone, so the status must read
// stopped and the endpoint file must be absent.
TEST_F(Sidecar, RestartWhileThePortIsHeldFailsAndReportsStopped) {
  fake_.script(nlohmann::json::object());
  ASSERT_FALSE(start_engine(app_));
  PortHolder holder(spec_.port);
  ASSERT_TRUE(holder.ok());
  auto reply = restart_engine(app_);
  EXPECT_EQ(reply.error, "the old engine is still holding port " + std::to_string(spec_.port) +
                             "; close it from the system monitor and try again");
  EXPECT_EQ(get_engine_status(app_).value->status, EnginePhase::stopped);
  EXPECT_FALSE(fs::exists(endpoint()));
}

TEST_F(Sidecar, ExitKillsTheTreeRecordsNothingAndKeepsAForeignEndpoint) {
  fake_.script({{"grandchild", true}});
  ASSERT_FALSE(start_engine(app_));
  auto log = fake_.log();
  on_app_exit(app_);
  EXPECT_TRUE(eventually([&] { return !shell_test::process_alive(log["pid"].get<pid_t>()); }));
  EXPECT_TRUE(eventually([&] { return !shell_test::process_alive(log["grandchild"].get<pid_t>()); }));
  EXPECT_FALSE(fs::exists(endpoint()));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events().empty());

  // Another running process's file stays, as do files that say nothing usable.
  for (std::string text : std::vector<std::string>{"{\"pid\":1}", "{\"pid\":-1}", "{\"pid\":" + std::to_string(::getpid()) + ".0}", "[]",
                           "not json"}) {
    // 1 and -1 are other ids, the ".0" form parses as a floating-point number, "[]" is no object
    // and the last is not JSON.
    std::ofstream(endpoint()) << text;
    unpublish_endpoint(app_, "quorvane");
    EXPECT_TRUE(fs::exists(endpoint())) << text;
  }
}

TEST(EngineCommands, WithoutStateTheEngineCommandsSaySo) {
  ShellApp app;
  EXPECT_EQ(get_engine_status(app).error, "this build does not run a bundled engine");
  EXPECT_EQ(restart_engine(app).error, "this build does not run a bundled engine");
}

// Checks a free port, then the same port while held. One probe is enough when it is free, while a
// held port uses up both probes before the wait gives up.
TEST(PortProbe, AcceptingRefusingAndReleased) {
  auto port = static_cast<uint16_t>(e2e::free_port());
  EXPECT_FALSE(port_in_use(port));
  EXPECT_TRUE(wait_for_port_release(port, 1, 1ms));
  PortHolder holder(port);
  EXPECT_TRUE(port_in_use(port));
  EXPECT_FALSE(wait_for_port_release(port, 2, 1ms));
}

}  // namespace
}  // namespace shell
