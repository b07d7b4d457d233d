// The shell's restart_engine until check_server answers true, beside the
// engine's own start to its first /health in the same run: the restart
// should cost little more than the engine's start.
#include <benchmark/benchmark.h>

#include "shell_support.h"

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

void BM_EngineStartToFirstHealth(benchmark::State& state) {
  e2e::TempDir home;
  for (auto _ : state) {
    int port = e2e::free_port();
    auto env = quiet_env(home.path());
    env["TESSARINE_MODE"] = "installed";
    env["QUORVANE_DATA_DIR"] = (home.path() / "data").string();
    env["QUORVANE_ENGINE_PARENT_PID"] = "";
    auto start = std::chrono::steady_clock::now();
    e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(port)}, env);
    auto status = e2e::wait_http(port);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (status != 200) state.SkipWithError("engine did not answer");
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

}  // namespace

BENCHMARK_MAIN();
