// The shell's restart_engine until check_server answers true, and the
// window program's launch to its visible window and to the page's first /api
// request, beside the engine's own start to its first /health in the same
// run: both should cost little more than the engine's start.
#include <benchmark/benchmark.h>
#include <signal.h>

#include "shell_support.h"
#include "bench_command_line.h"

namespace bench_shell_restart {

namespace {

using namespace std::chrono_literals;

// The same outside world for both: installed mode, family servers on closed
// ports, everything under one temporary home.
std::map<std::string, std::string> quiet_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"LOCALAPPDATA", ""},
          {"XDG_DATA_HOME", (home / "xdg").string()},
          {"QUORVANE_DATA_DIR", ""},
          {"QUORVANE_ENGINE_HOST", ""},
          {"QUORVANE_BOOTSTRAP_DB_PATH", (home / "bootstrap.sqlite3").string()},
          {"TESSARINE_DOWNLOAD_SERVER_URL", "http://127.0.0.1:9"},
          {"QUORVANE_AUTH_SERVER", "http://127.0.0.1:9"}};
}

// Seconds from the engine's start to its first answered /health, or a
// negative number when it never answered.
double engine_start_seconds(const std::filesystem::path& home) {
  int port = e2e::free_port();
  auto env = quiet_env(home);
  env["TESSARINE_MODE"] = "installed";
  env["QUORVANE_DATA_DIR"] = (home / "data").string();
  env["QUORVANE_ENGINE_PARENT_PID"] = "";
  auto start = std::chrono::steady_clock::now();
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(port)}, env);
  auto status = e2e::wait_http(port);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status == 200 ? seconds : -1;
}

void BM_EngineStartToFirstHealth(benchmark::State& state) {
  e2e::TempDir home;
  for (auto _ : state) {
    const double seconds = engine_start_seconds(home.path());
    state.SetIterationTime(seconds < 0 ? 0 : seconds);
    if (seconds < 0) state.SkipWithError("engine did not answer");
  }
}
BENCHMARK(BM_EngineStartToFirstHealth)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ShellRestartUntilCheckServer(benchmark::State& state) {
  e2e::TempDir home;
  shell_test::Driver driver(quiet_env(home.path()));
  auto up = [&] { return driver.request("check_server")["ok"] == true; };
  if (!shell_test::eventually(up, 30s)) state.SkipWithError("engine did not start");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto reply = driver.request("restart_engine");
    bool ok = reply.contains("ok") && shell_test::eventually(up, 30s);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError(("restart failed: " + reply.dump()).c_str());
  }
}
BENCHMARK(BM_ShellRestartUntilCheckServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The window program under a private X server and session bus, signed in
// through the shared sign-in, with its engine and the auth stand-in in a
// network of their own: launch to the visible window and to the engine's
// first logged /api request, each against the engine's own start measured
// in the same iteration. Manual time is the launch to the first /api request.
void BM_WindowLaunchAgainstEngineStart(benchmark::State& state) {
  for (const char* tool : {"Xvfb", "xdotool", "dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
    if (!base::which(tool)) {
      state.SkipWithError((std::string(tool) + " is not installed").c_str());
      return;
    }
  }
  if (!std::filesystem::exists(e2e::bin("quorvane"))) {
    state.SkipWithError("quorvane was not built");
    return;
  }
  double visible_total = 0, api_total = 0, engine_total = 0;
  for (auto _ : state) {
    e2e::TempDir engine_home;
    const double engine = engine_start_seconds(engine_home.path());
    shell_test::Desktop desktop;
    if (engine < 0 || !desktop.store_shared_sign_in("tok-bench")) {
      state.SkipWithError("engine start or keyring failed");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    auto quorvane = desktop.launch_beside_auth(e2e::bin("quorvane"), "tok-bench");
    std::optional<double> visible, api;
    shell_test::eventually([&] {
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!visible && !desktop.visible_window().empty()) visible = now;
      if (!api && shell_test::files_text(desktop.home() / "data", ".log").find(" /api/") != std::string::npos)
        api = now;
      return visible && api;
    }, 60s);
    quorvane->kill_group(SIGKILL);
    quorvane->wait();
    if (!visible || !api) {
      state.SkipWithError("no visible window or no /api request within 60 s");
      break;
    }
    state.SetIterationTime(*api);
    visible_total += *visible;
    api_total += *api;
    engine_total += engine;
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || engine_total <= 0) return;
  state.counters["visible_ms"] = visible_total / n * 1000;
  state.counters["first_api_ms"] = api_total / n * 1000;
  state.counters["engine_start_ms"] = engine_total / n * 1000;
  state.counters["visible_ratio"] = visible_total / engine_total;
  state.counters["first_api_ratio"] = api_total / engine_total;
}
BENCHMARK(BM_WindowLaunchAgainstEngineStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

Q_BENCHMARK_MAIN("The shell's restart_engine until check_server answers true, and the window program's launch to its visible window and to the page's first /api request, beside the engine's own start to its first /health in the same run.")

}  // namespace bench_shell_restart
