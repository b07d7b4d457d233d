// GET /api/compositions over a large library: 200 projects of 50 scenes each,
// every project loaded by the reference scan for the "used_in" lists.
#include <cstdio>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "server/compositions_store.h"
#include "server/db.h"
#include "api/compositions.h"
#include "support.h"
#include "tessarine_shared/http_app.h"
#include "bench_command_line.h"

namespace bench_compositions_list {

namespace {

// Times the compositions listing through the app in process, over a store that is filled once per
// process. The fill saves 40 compositions through their store, then inserts 200 project rows
// directly, with their scenes as JSON text. The timed loop sends one GET per iteration and parses
// the answer to count its items.
constexpr int PROJECTS = 200;
constexpr int SCENES = 50;
constexpr int COMPOSITIONS = 40;

void fill_store() {
  for (int c = 0; c < COMPOSITIONS; ++c) {
    nlohmann::ordered_json doc = {{"name", "Composition " + std::to_string(c)},
                                  {"layers", nlohmann::ordered_json::array({{{"id", "l1"}, {"type", "text"}}})}};
    server::compositions_store::upsert_composition(doc, "comp_" + std::to_string(c));
  }
  auto db = server::_get_conn();
  // Shared by the 40 talking_head scenes of each project, which adds 9,600 characters of text to
  // every row.
  const std::string narration(240, 'n');
  for (int p = 0; p < PROJECTS; ++p) {
    nlohmann::json scenes = nlohmann::json::array();
    for (int s = 0; s < SCENES; ++s) {
      std::string id = "s" + std::to_string(s);
      // Scenes 0, 5 and so on to 45 give ten references per project, 2,000 in all. The ids run to
      // comp_43 but the store ends at comp_39: project 0 names the absent comp_40 in scene 40 and
      // wraps to comp_1 in scene 45.
      if (s % 5 == 0)  // a tenth of the referenced ids have no stored document
        scenes.push_back({{"type", "custom"},
                          {"id", id},
                          {"composition", "comp_" + std::to_string((p + s) % 44)},
                          {"duration", 4.0}});
      else
        scenes.push_back({{"type", "talking_head"}, {"id", id}, {"text", narration}, {"duration", 6.5}});
    }
    char stamp[32];
    // Gives each project a distinct, rising time: project 199 gets 00:03:19. The text has 25
    // characters, which fits the buffer with its terminator.
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:%02d+00:00", p / 60, p % 60);
    db.execute("INSERT INTO projects (id, name, created_at, updated_at, scenes) VALUES (?, ?, ?, ?, ?)",
               {"p" + std::to_string(p), "Project " + std::to_string(p), stamp, stamp, scenes.dump()});
  }
}

void BM_ListCompositions(benchmark::State& state) {
  // Google Benchmark calls this several times while it sizes the run.
  static e2e::TempDir scratch;
  // The folder above has to be declared first, because this initialiser uses its path.
  static const bool filled = [] {
    ::setenv("QUORVANE_PROJECTS_DIR", (scratch.path() / "quorvane-projects").c_str(), 1);
    fill_store();
    return true;
  }();
  (void)filled;
  tessarine_shared::HttpApp app("bench", "0");
  app.include_router(api::compositions_router(), "/api");
  size_t items = 0;
  for (auto _ : state) {
    tessarine_shared::Request request;
    request.method = "GET";
    tessarine_shared::set_target(request, "/api/compositions");
    auto response = app.handle(request);
    if (response.status != 200) state.SkipWithError("list failed");
    // The parse lies inside the timed loop, so the figure includes reading the answer back.
    items = nlohmann::json::parse(response.body).size();
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_ListCompositions)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("GET /api/compositions over a large library.")

}  // namespace bench_compositions_list
