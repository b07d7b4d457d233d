// GET /api/catalog in process with 200 local voices, while the stand-in avatar
// engine on loopback serves 200 voices of its own and 200 calibration
// entries: the local read, both remote calls, the merge and the answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_standin.h"
#include "pellowin_core/catalog.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "api/catalog.h"
#include "support.h"
#include "tessarine_shared/http_app.h"
#include "bench_command_line.h"

namespace bench_catalog_listing {

namespace {

using nlohmann::json;

struct Setup {
  Setup() {
    // Set before get_db, so the database is created in the scratch folder.
    setenv("QUORVANE_DB_PATH", (scratch.path() / "quorvane.db").c_str(), 1);
    setenv("QUORVANE_BOOTSTRAP_DB_PATH", (scratch.path() / "bootstrap.sqlite3").c_str(), 1);
    auto db = server::get_db();
    server::init_db(db);
    json catalog = pellowin_core::default_catalog();
    json remote_voices = json::array(), calibration = json::array();
    for (int i = 0; i < 200; ++i) {
      const std::string n = std::to_string(i);
      // Local and remote names have different prefixes, so the 200 voices of each side never
      // collide when they are merged.
      catalog["voices"]["local-" + n] = {{"checkpoint", "voices/local-" + n + ".pt"}, {"ref_audio", nullptr},
                                         {"settings", {{"speed", 1.0}}}};
      remote_voices.push_back({{"name", "remote-" + n}, {"checkpoint", "remote/" + n}, {"ref_audio", nullptr},
                               {"settings", {{"speed", 1.0}}}, {"metadata", {{"engine", "standin"}}}});
      // Names and checkpoints repeat those of the remote voices, giving each remote voice one
      // calibration entry and the local voices none.
      calibration.push_back({{"voice_id", "remote-" + n}, {"checkpoint", "remote/" + n},
                             {"words_per_second", 2.5}, {"sample_count", 10},
                             {"updated_at", "2026-01-01T00:00:00+00:00"}, {"seconds_per_char", 0.07},
                             {"char_sample_count", 10}});
    }
    pellowin_core::save_catalog(catalog, db);
    e2e::PeerStandinOptions options;
    options.role = "avatar";
    // The two answers differ in shape: the catalogue is an object with a "voices" list, the
    // calibration a bare array.
    options.script = {{"/catalog", {{"json", {{"voices", remote_voices}}}}},
                      {"/tts/calibration", {{"json", calibration}}}};
    avatar = std::make_unique<e2e::PeerStandin>(options);
    server::connections::set_base_url("pellowin", avatar->url());
    app.include_router(api::catalog_router(), "/api");
  }
  // Members are destroyed in reverse order: the app first, then the peer, then the scratch folder.
  e2e::TempDir scratch;
  std::unique_ptr<e2e::PeerStandin> avatar;
  tessarine_shared::HttpApp app{"bench", "0"};
};

// Picks the value at the nearest rank without interpolating. For 300 values and p = 0.99, 0.99 *
// 299 + 0.5 is 296.51, so index 296 is taken, the 297th smallest. The list must not be empty,
// because size() - 1 would wrap around.
double percentile(const std::vector<double>& values, double p) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void BM_CatalogListing(benchmark::State& state) {
  // Shared by the 300 repetitions and built before the timed loop. No untimed request precedes the
  // first one, so first-use costs can show up in "max".
  static Setup setup;
  for (auto _ : state) {
    tessarine_shared::Request request;
    request.method = "GET";
    tessarine_shared::set_target(request, "/api/catalog");
    auto response = setup.app.handle(request);
    // The size floor catches a listing without its voices: 400 entries of just 25 bytes already
    // reach 10,000.
    if (response.status != 200 || response.body.size() < 10000) state.SkipWithError("unexpected listing");
    benchmark::DoNotOptimize(response.body.data());
  }
}
// One listing per repetition, so the statistics are over single requests.
BENCHMARK(BM_CatalogListing)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(300)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace

Q_BENCHMARK_MAIN("GET /api/catalog in process with 200 local voices, while the stand-in avatar engine on loopback serves 200 voices of its own and 200 calibration entries.")

}  // namespace bench_catalog_listing
