// The project store on a real SQLite file: load and save of a 300-scene
// project, and the list of 1,000 projects.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "server/projects.h"
#include "support.h"
#include "bench_command_line.h"

namespace bench_project_store {

namespace {

using nlohmann::json;
namespace projects = server::projects;

constexpr int SCENES = 300;
constexpr int LISTED = 1000;

// Scenes of the common types, a voice-over per ten scenes and one music track.
json timeline_body() {
  // The two lists are filled together, so a clip can name the scene pushed in the same pass.
  json scenes = json::array(), clips = json::array();
  for (int s = 0; s < SCENES; ++s) {
    std::string id = "s" + std::to_string(s);
    // The remainder spreads the types evenly: 75 of each over 300 scenes, with s0, s4 and s8
    // talking heads and s1, s5 and s9 screens.
    switch (s % 4) {
      case 0: scenes.push_back({{"type", "talking_head"}, {"id", id}, {"text", std::string(200, 'w')}, {"duration", 6.5}}); break;
      case 1: scenes.push_back({{"type", "screen"}, {"id", id}, {"screenshot", "shot.png"}, {"caption", "Caption"}}); break;
      case 2: scenes.push_back({{"type", "title_card"}, {"id", id}, {"product", "P"}, {"tagline", "T"}}); break;
      default: scenes.push_back({{"type", "blank"}, {"id", id}, {"duration", 1.5}}); break;
    }
    // Holds for s0, s10 and so on up to s290, which makes 30 clips. Each is anchored to the scene
    // just added, so its scene_id exists in the same body.
    if (s % 10 == 0)
      clips.push_back({{"id", "vo" + std::to_string(s)}, {"kind", "voiceover"}, {"text", "Narration line"},
                       {"start", 0}, {"duration", 3}, {"anchor", {{"kind", "scene"}, {"scene_id", id}, {"offset", 0.2}}}});
  }
  return {{"scenes", scenes},
          {"effects_tracks", clips},
          {"audio_tracks", json::array({{{"id", "music"}, {"start_at", 0.0}}})}};
}

struct Store {
  e2e::TempDir scratch;
  std::string big;
  Store() {
    ::setenv("QUORVANE_PROJECTS_DIR", (scratch.path() / "quorvane-projects").c_str(), 1);
    // Requests come after the setenv above, so the first project is already created with the
    // scratch folder in the environment.
    server::models::CreateProjectRequest req;
    req.name = "Big";
    big = projects::create_project(req).meta.id;
    projects::update_project(big, base::validate<server::models::UpdateProjectRequest>(timeline_body()));
    // Starts at 1 because the big project counts towards the total: 1 + 999 = 1000.
    for (int p = 1; p < LISTED; ++p) {
      req.name = "Project " + std::to_string(p);
      projects::create_project(req);
    }
  }
};

// The first caller pays for building the store and later callers get the same one. Each benchmark
// therefore calls this before its loop, which keeps the setup out of the timing.
Store& store() {
  static Store s;
  return s;
}

void BM_LoadProject300Scenes(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(projects::load_project(s.big));
}
BENCHMARK(BM_LoadProject300Scenes)->Unit(benchmark::kMillisecond);

void BM_UpdateProject300Scenes(benchmark::State& state) {
  auto& s = store();
  // Validated once outside the loop, so an iteration times the update alone, with the same request
  // every time.
  auto request = base::validate<server::models::UpdateProjectRequest>(timeline_body());
  for (auto _ : state) benchmark::DoNotOptimize(projects::update_project(s.big, request));
}
BENCHMARK(BM_UpdateProject300Scenes)->Unit(benchmark::kMillisecond);

void BM_ListProjects1000(benchmark::State& state) {
  // Called only for its side effect: the projects must exist before the first timed listing.
  store();
  for (auto _ : state) benchmark::DoNotOptimize(projects::list_projects());
}
BENCHMARK(BM_ListProjects1000)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("The project store on a real SQLite file.")

}  // namespace bench_project_store
