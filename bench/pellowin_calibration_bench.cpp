// get_calibration against the stand-in avatar engine on loopback: the price
// of one calibration lookup, asked per voice on every narration-fit preview
// (registry read, a fresh HTTP client, the request, JSON and record checks).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "peer_standin.h"
#include "server/connections/pellowin_client.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "support.h"
#include "bench_command_line.h"

namespace bench_pellowin_calibration {

namespace {

struct Setup {
  Setup() {
    setenv("QUORVANE_DB_PATH", (scratch.path() / "quorvane.db").c_str(), 1);
    setenv("QUORVANE_BOOTSTRAP_DB_PATH", (scratch.path() / "bootstrap.sqlite3").c_str(), 1);
    auto db = server::get_db();
    server::init_db(db);
    e2e::PeerStandinOptions options;
    options.role = "avatar";
    avatar = std::make_unique<e2e::PeerStandin>(options);
    server::connections::set_base_url("pellowin", avatar->url());
  }
  e2e::TempDir scratch;
  std::unique_ptr<e2e::PeerStandin> avatar;
};

double percentile(const std::vector<double>& values, double p) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void BM_GetCalibration(benchmark::State& state) {
  static Setup setup;
  for (auto _ : state) {
    auto entries = server::connections::pellowin_client::get_calibration();
    benchmark::DoNotOptimize(entries.data());
  }
}
// One call per repetition, so the statistics are over single calls.
BENCHMARK(BM_GetCalibration)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->Repetitions(2000)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace

Q_BENCHMARK_MAIN("get_calibration against the stand-in avatar engine on loopback.")

}  // namespace bench_pellowin_calibration
