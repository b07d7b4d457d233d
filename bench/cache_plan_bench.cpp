// The editor's polls of a rendered 300-scene project: GET cache-status (the
// status map) and the cache plan built on top of it. The work folder holds a
// segment and a claim under the renderers' own key for every scene, and an
// assembled master under its rebuilt key, as a finished render leaves them.
// The plan is reported as a ratio to the status map it starts from.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "marketing/cache_plan.h"
#include "marketing/cache_plan_keys.h"
#include "marketing/cache_status.h"
#include "marketing/project_loader.h"
#include "domain/rendering/cache_keys.h"
#include "server/projects.h"
#include "support.h"
#include "bench_command_line.h"

namespace bench_cache_plan {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace projects = server::projects;

// Times two reads of one project whose work folder looks like a finished render: the status map by
// scene and the plan. Setup stores the project, encodes one sample segment and copies it into a
// folder for each scene, beside a key computed from the loaded script. Both cases stop with an
// error when the reuse they look for is absent, so a cold project cannot pass as a fast one. The
// status case leaves its mean time in a global that the plan case divides by, so it has to run
// first.
constexpr int SCENES = 300;

struct RenderedProject {
  e2e::TempDir scratch;
  std::string id;
  fs::path work;
  // The variables are set before the first project call, so the store and the project folders lie
  // under the scratch folder.
  RenderedProject() {
    ::setenv("QUORVANE_DB_PATH", (scratch.path() / "quorvane.db").c_str(), 1);
    ::setenv("QUORVANE_PROJECTS_DIR", (scratch.path() / "quorvane-projects").c_str(), 1);
    server::models::CreateProjectRequest req;
    req.name = "Big";
    id = projects::create_project(req).meta.id;
    json scenes = json::array();
    for (int s = 0; s < SCENES; ++s) {
      const std::string sid = "s" + std::to_string(s);
      // Odd scenes are blanks of 1.5 seconds; even ones are title cards with no duration given and
      // a tagline of their own, such as "T s0".
      if (s % 2) scenes.push_back({{"type", "blank"}, {"id", sid}, {"duration", 1.5}});
      else scenes.push_back({{"type", "title_card"}, {"id", sid}, {"product", "P"}, {"tagline", "T " + sid}});
    }
    projects::update_project(id, base::validate<server::models::UpdateProjectRequest>(json{{"scenes", scenes}}));

    work = projects::_project_dir(id) / "work";
    fs::create_directories(work);
    // One second of black video is encoded once and copied 300 times, which saves 300 encodes. The
    // copies are identical whatever the scene's type or length, because the keys beside them are
    // computed from the script.
    const fs::path sample = scratch.path() / "segment.mp4";
    base::ProcessSpec ffmpeg;
    ffmpeg.argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x180:d=1",
                   "-c:v", "libx264", "-pix_fmt", "yuv420p", sample.string()};
    base::run_process(ffmpeg);
    // Keys are computed from the script as loaded from the store, not from the JSON above, so
    // whatever validation and loading change is part of them.
    const auto script = marketing::load_project_script(id);
    for (const auto& scene : script.scenes) {
      const fs::path folder = work / marketing::scene_id(scene);
      fs::create_directories(folder);
      fs::copy_file(sample, folder / "segment.mp4");
      // The key is dereferenced below without a test, so a scene type added to this project must
      // be one that yields a key.
      const auto key = marketing::_compute_cache_key_for_scene(scene, script, scratch.path(), work);
      domain::rendering::write_cache_key(folder, *key);
    }
    fs::copy_file(sample, work / "assembled.master.mkv");
    // Computed last, when the segments and their keys are in place, since the work folder is one
    // of its inputs.
    const auto assembly = marketing::_expected_assembly_key(&script, projects::_project_dir(id), work, std::nullopt);
    domain::rendering::write_sidecar_key(work / ".assembly_cache_key", *assembly);
  }
};

RenderedProject& project() {
  static RenderedProject p;
  return p;
}

// Mean seconds per status call. It stays 0 when a filter leaves out BM_CacheStatus, and the plan
// case then reports no ratio.
double g_status_seconds = 0.0;

void BM_CacheStatus(benchmark::State& state) {
  auto& p = project();
  // A clock of its own, because the other benchmark needs this time as a number. Each sizing run
  // overwrites the global, so the final run's mean remains.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto status = marketing::scene_cache_status("project:" + p.id, p.work.parent_path() / "assets", p.work);
    // The count covers the whole map, but the state is checked on the first scene alone.
    if (status.size() != SCENES || status.front().second != "cached") state.SkipWithError("not a warm project");
    benchmark::DoNotOptimize(status);
  }
  g_status_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(state.iterations());
}
BENCHMARK(BM_CacheStatus)->Unit(benchmark::kMillisecond);

void BM_BuildCachePlan(benchmark::State& state) {
  auto& p = project();
  int64_t planning_ms = 0, bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto plan = marketing::build_cache_plan(p.id);
    // These two values are those of the last plan, not averages over the run.
    planning_ms = plan["metrics"]["planning_ms"];
    bytes = plan["metrics"]["bytes_digested"];
    // The scan over the nodes lies inside the timed loop, so its cost counts towards the plan and
    // the ratio.
    for (const auto& node : plan["nodes"]) {
      if (node["id"] == "assembly" && node["state"] != "cached") state.SkipWithError("assembly not reused");
    }
  }
  const double per_plan = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                          static_cast<double>(state.iterations());
  state.counters["planning_ms"] = static_cast<double>(planning_ms);
  state.counters["bytes_digested"] = static_cast<double>(bytes);
  // A plan of 30 ms against a status map of 20 ms gives 1.5.
  if (g_status_seconds > 0) state.counters["ratio_to_status"] = per_plan / g_status_seconds;
}
BENCHMARK(BM_BuildCachePlan)->Unit(benchmark::kMillisecond);

}  // namespace
Q_BENCHMARK_MAIN("The editor's polls of a rendered 300-scene project.")

}  // namespace bench_cache_plan
