// The timeline routes at size: GET /timeline on 500 scenes and 500 effect
// clips, and a narration-fit preview of 50 voice clips against the stand-in
// avatar engine answering at once (with the calibration requests it made).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "peer_standin.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "server/projects.h"
#include "api/projects.h"
#include "server/timeline_store.h"
#include "support.h"
#include "tessarine_shared/http_app.h"
#include "bench_command_line.h"
#include "server/queue_runtime.h"

namespace bench_timeline_store {

namespace {

// The batch queue the projects routes read (an engine holds one).
server::queue_runtime::QueueRuntime bench_queue;

using nlohmann::json;

struct Setup {
  // The paths are set before get_db so that the databases land in the scratch folder, and init_db
  // runs before make() creates projects. setenv copies its value, so the temporary strings may end
  // with each call.
  Setup() {
    setenv("QUORVANE_DB_PATH", (scratch.path() / "quorvane.db").c_str(), 1);
    setenv("QUORVANE_BOOTSTRAP_DB_PATH", (scratch.path() / "bootstrap.sqlite3").c_str(), 1);
    setenv("QUORVANE_PROJECTS_DIR", (scratch.path() / "projects").c_str(), 1);
    auto db = server::get_db();
    server::init_db(db);
    e2e::PeerStandinOptions options;
    options.role = "avatar";
    avatar = std::make_unique<e2e::PeerStandin>(options);
    avatar->script("/tts/calibration", {{"pass", true}});
    server::connections::set_base_url("pellowin", avatar->url());
    // Mounted without a gate, so get() needs no token.
    app.include_router(api::projects_router(bench_queue), "/api");

    json scenes = json::array(), effects = json::array();
    for (int i = 0; i < 500; ++i) {
      scenes.push_back({{"id", "s" + std::to_string(i)}, {"type", "screen"}, {"duration", 6.0}});
      // The stored start differs from the anchored place: e1 has 5.5, while 1.0 into s1 is 7.0
      // with the scenes end to end.
      effects.push_back({{"id", "e" + std::to_string(i)}, {"kind", "composition"}, {"start", i * 5.5},
                         {"duration", 2.0}, {"z_index", 1},
                         {"anchor", {{"kind", "scene"}, {"scene_id", "s" + std::to_string(i)}, {"offset", 1.0}}}});
    }
    large = make(scenes, effects);

    json fit_scenes = json::array(), voices = json::array();
    for (int i = 0; i < 50; ++i) {
      fit_scenes.push_back({{"id", "v" + std::to_string(i)}, {"type", "screen"}, {"start", i * 8.0}, {"duration", 8.0}});
      // Each voice clip covers its scene exactly, and all 50 share one voice and one text.
      voices.push_back({{"id", "v" + std::to_string(i) + "-voiceover"}, {"kind", "voiceover"}, {"start", i * 8.0},
                        {"duration", 8.0}, {"voice", "espeak-en"},
                        {"text", "This sentence is narrated over its own screen. It has two sentences."}});
    }
    fit = make(fit_scenes, voices);
  }

  // Creates a project by name only, then writes both lists straight into its row as JSON text.
  // Returns the id that the benchmarks put in their paths.
  static std::string make(const json& scenes, const json& effects) {
    server::models::CreateProjectRequest req;
    req.name = "bench";
    auto id = server::projects::create_project(req).meta.id;
    server::_get_conn().execute("UPDATE projects SET scenes = ?, effects_tracks = ? WHERE id = ?",
                                {scenes.dump(), effects.dump(), id});
    return id;
  }

  // Hands the request to the app in process, so the client side adds no socket time. Only the
  // status comes back; the callers check it for 200.
  int get(const std::string& target) const {
    tessarine_shared::Request r;
    r.method = "GET";
    tessarine_shared::set_target(r, target);
    return app.handle(r).status;
  }

  e2e::TempDir scratch;
  std::unique_ptr<e2e::PeerStandin> avatar;
  tessarine_shared::HttpApp app{"bench", "0"};
  std::string large, fit;
};

// Built on the first call, which both benchmarks make before their timed loop, and then shared. It
// is destroyed before bench_queue, which its router refers to.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_GetTimeline500(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state)
    if (s.get("/api/projects/" + s.large + "/timeline") != 200) state.SkipWithError("timeline failed");
}
BENCHMARK(BM_GetTimeline500)->Unit(benchmark::kMillisecond);

void BM_NarrationFitPreview50Voices(benchmark::State& state) {
  auto& s = setup();
  size_t requests = 0;
  for (auto _ : state) {
    s.avatar->reset_requests();
    if (s.get("/api/projects/" + s.fit + "/timing/narration-fit/preview") != 200)
      state.SkipWithError("preview failed");
    state.PauseTiming();
    // The log is cleared at the start of each pass, so this counts one preview's requests, and the
    // counter reports the last pass rather than a sum.
    requests = s.avatar->requests().size();
    state.ResumeTiming();
  }
  state.counters["calibration_requests"] = static_cast<double>(requests);
}
// Fixes the count at five passes instead of letting the library choose it.
BENCHMARK(BM_NarrationFitPreview50Voices)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

Q_BENCHMARK_MAIN("The timeline routes at size.")

}  // namespace bench_timeline_store
