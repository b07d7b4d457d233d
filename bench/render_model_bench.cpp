// load_project_script of a 300-scene project with 300 effect clips and 20
// audio tracks, on a real SQLite file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "marketing/project_loader.h"
#include "server/projects.h"
#include "support.h"
#include "bench_command_line.h"

namespace bench_render_model {

namespace {

using nlohmann::json;
namespace projects = server::projects;

// These counts both build the project and check the loaded script. The demo scenes name clips by
// their own scene number, up to c297, so CLIPS has to stay above that for each reference to have
// its clip.
constexpr int SCENES = 300;
constexpr int CLIPS = 300;
constexpr int TRACKS = 20;

json timeline_body() {
  json scenes = json::array(), clips = json::array(), tracks = json::array();
  for (int s = 0; s < SCENES; ++s) {
    std::string id = "s" + std::to_string(s);
    // Five scene types take turns, which gives 60 of each in 300 scenes.
    switch (s % 5) {
      case 0: scenes.push_back({{"type", "talking_head"}, {"id", id}, {"text", std::string(200, 'w')}, {"duration", 6.5}}); break;
      case 1: scenes.push_back({{"type", "screen"}, {"id", id}, {"screenshot", "shot.png"}, {"caption", "Caption"}}); break;
      case 2:
        // Scene 2 becomes s2 with a beat bs2 that points at effect clip c2.
        scenes.push_back({{"type", "demo"}, {"id", id}, {"choreography", "steps"},
                          {"beats", json::array({{{"id", "b" + id}, {"effect_ids", json::array({"c" + std::to_string(s)})}}})},
                          {"zoom_windows", json::array({{{"start", 1}, {"end", 2}, {"x", 0}, {"y", 0}, {"w", 5}, {"h", 5}}})}});
        break;
      case 3: scenes.push_back({{"type", "title_card"}, {"id", id}, {"product", "P"}, {"tagline", "T"}}); break;
      default: scenes.push_back({{"type", "blank"}, {"id", id}, {"duration", 1.5}}); break;
    }
  }
  // Clips start every 2 s and last 1.5 s, so clip 1 runs from 2.0 to 3.5 and clip 2 starts at 4.0
  // with no overlap. Every third clip, from c0 on, names the profile guest.
  for (int c = 0; c < CLIPS; ++c)
    clips.push_back({{"id", "c" + std::to_string(c)}, {"kind", c % 2 ? "voiceover" : "talking_head_pip"},
                     {"text", "Narration line"}, {"start", c * 2.0}, {"duration", 1.5},
                     {"avatar_profile", c % 3 ? "host" : "guest"},
                     {"layout_overrides", {{"9:16", {{"pos_x", 0.5}, {"pos_y", 0.8}}}}}});
  // Even tracks name a wav file that this benchmark does not create, and odd ones are marked
  // generated.
  for (int t = 0; t < TRACKS; ++t)
    tracks.push_back({{"id", "t" + std::to_string(t)}, {"source", t % 2 ? "generated" : "/gone/bed.wav"},
                      {"start_at", t * 10.0}});
  return {{"scenes", scenes}, {"effects_tracks", clips}, {"audio_tracks", tracks}, {"voice", "ava"}};
}

// The profile lookup handed to the loader. It knows host alone, so the 100 guest clips name a
// profile that has no entry.
std::optional<json> catalogue(const std::string& name) {
  if (name == "host") return json{{"voice", "v"}, {"face", "f"}, {"source", "s"}};
  return std::nullopt;
}

// The constructor points the database and projects paths into the scratch directory before its
// first projects call, so the project is stored there. The directory lives as long as the Store.
struct Store {
  e2e::TempDir scratch;
  std::string id;
  Store() {
    ::setenv("QUORVANE_DB_PATH", (scratch.path() / "quorvane.db").c_str(), 1);
    ::setenv("QUORVANE_PROJECTS_DIR", (scratch.path() / "quorvane-projects").c_str(), 1);
    // The project is created with just a name. Its content follows through update_project, after
    // validate has turned the JSON into a request.
    server::models::CreateProjectRequest req;
    req.name = "Big";
    id = projects::create_project(req).meta.id;
    projects::update_project(id, base::validate<server::models::UpdateProjectRequest>(timeline_body()));
  }
};

void BM_LoadProjectScript(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count. The project is written once, outside the timed loop.
  static Store store;
  for (auto _ : state) {
    auto script = marketing::load_project_script(store.id, catalogue);
    benchmark::DoNotOptimize(script);
    // Clips with an unknown profile and tracks with a missing source must still be in the script,
    // since the full counts are expected.
    if (script.scenes.size() != SCENES || script.effects_tracks.size() != CLIPS ||
        script.audio_tracks.size() != TRACKS)
      state.SkipWithError("the model lost items");
  }
}
BENCHMARK(BM_LoadProjectScript)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("load_project_script of a 300-scene project with 300 effect clips and 20 audio tracks, on a real SQLite file.")

}  // namespace bench_render_model
