// Start-up latency (process start to the first /health answer) and idle
// resident memory of the engine in API mode.
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "support.h"
#include "bench_command_line.h"

namespace bench_engine_start {

namespace {

// Reads the status file word by word until it meets VmRSS, whose value Linux gives in KiB. Returns
// -1 if the file cannot be opened or has no such line, as for a process that has ended.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    // Skips the rest of a line that is not wanted, up to 4096 characters, so the next word read is
    // normally a key.
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

void BM_EngineStartToFirstHealth(benchmark::State& state) {
  // One data folder serves all 20 starts, so later starts find what the first one left there.
  e2e::TempDir data;
  for (auto _ : state) {
    int port = e2e::free_port();
    // The clock starts before the process is created and stops at the first answer. Shutting the
    // engine down at the end of the iteration is not counted, because only the time set by hand is
    // reported.
    auto start = std::chrono::steady_clock::now();
    e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(port)}, e2e::engine_env(data.path()));
    auto status = e2e::wait_http(port);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 200) state.SkipWithError("engine did not answer");
    state.SetIterationTime(elapsed);
  }
}
BENCHMARK(BM_EngineStartToFirstHealth)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_EngineIdleResidentMemory(benchmark::State& state) {
  e2e::TempDir data;
  int port = e2e::free_port();
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(port)}, e2e::engine_env(data.path()));
  e2e::wait_http(port);
  // Gives the start-up work a second to settle, so that the reading is closer to the idle state.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long kib = 0;
  for (auto _ : state) kib = rss_kib(engine.child().pid());
  state.counters["rss_MiB"] = static_cast<double>(kib) / 1024.0;
}
BENCHMARK(BM_EngineIdleResidentMemory)->Iterations(1);

}  // namespace

Q_BENCHMARK_MAIN("Start-up latency (process start to the first /health answer) and idle resident memory of the engine in API mode.")

}  // namespace bench_engine_start
