// Timing repairs and copies on a real SQLite file: closing the visual lane
// of 500 occupants, and duplicating a project with a 500 MB folder against
// `cp -r` of that folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "server/project_copies.h"
#include "server/projects.h"
#include "server/timing_alignment.h"
#include "support.h"
#include "bench_command_line.h"

namespace bench_project_copies {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace projects = server::projects;

// Scenes and clips together, so the lane gets 250 of each.
constexpr int OCCUPANTS = 500;
constexpr int FOLDER_FILES = 50;
// 10 MiB, so the 50 files hold 524,288,000 bytes.
constexpr size_t FILE_BYTES = 10 * 1024 * 1024;

// `scratch` is built before the constructor body runs, so its path is ready when the variable is
// set.
struct Store {
  e2e::TempDir scratch;
  Store() { ::setenv("QUORVANE_PROJECTS_DIR", (scratch.path() / "quorvane-projects").c_str(), 1); }
};

// Built on first use and kept until the program exits, so all the benchmarks here work in one
// scratch folder.
Store& store() {
  static Store s;
  return s;
}

// store() comes first because the projects folder must be redirected before the project is
// created.
std::string new_project(const std::string& name) {
  store();
  server::models::CreateProjectRequest req;
  req.name = name;
  return projects::create_project(req).meta.id;
}

// Demo scenes and composition clips alternating, each clip a little off the
// end of the scene before it, so that every one of them moves.
void store_lane(const std::string& id) {
  // Each pair takes 10 s. For i = 1 the scene runs from 10 to 16 and its clip from 16.7 to 18.7,
  // leaving gaps of 0.7 s before the clip and 1.3 s after it.
  json scenes = json::array(), clips = json::array();
  double at = 0.0;
  for (int i = 0; i < OCCUPANTS / 2; ++i) {
    scenes.push_back({{"type", "demo"}, {"id", "d" + std::to_string(i)}, {"duration", 6.0}, {"start", at}});
    clips.push_back({{"id", "c" + std::to_string(i)}, {"kind", "composition"}, {"start", at + 6.7}, {"duration", 2.0}});
    at += 10.0;
  }
  auto db = projects::db_conn();
  // Replaces both columns whole, so the lane is the same again whatever an earlier alignment did
  // to it.
  db.execute("UPDATE projects SET scenes = ?, effects_tracks = ? WHERE id = ?", {scenes.dump(), clips.dump(), id});
}

void BM_AlignVisualLane500(benchmark::State& state) {
  auto id = new_project("Lane");
  for (auto _ : state) {
    // The gaps are put back off the clock before each alignment; otherwise later iterations would
    // time a lane that is already closed.
    state.PauseTiming();
    store_lane(id);
    state.ResumeTiming();
    benchmark::DoNotOptimize(projects::align_visual_lane(id));
  }
}
BENCHMARK(BM_AlignVisualLane500)->Unit(benchmark::kMillisecond);

// A project whose folder holds 500 MB in 50 files.
const std::string& big_project() {
  // The initialiser runs once, so the duplicate and the cp benchmark copy the same folder. Both
  // ask for it before their timing loops.
  static const std::string id = [] {
    auto id = new_project("Big folder");
    auto work = projects::_project_dir(id) / "work";
    fs::create_directories(work);
    std::string chunk(FILE_BYTES, '\0');
    // Fills the chunk with varying bytes instead of zeros: i = 0 gives 0 and i = 1 gives 187.
    // Every file gets this same chunk.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int f = 0; f < FOLDER_FILES; ++f) std::ofstream(work / ("take" + std::to_string(f) + ".bin")) << chunk;
    return id;
  }();
  return id;
}

void BM_Duplicate500MB(benchmark::State& state) {
  const auto& id = big_project();
  for (auto _ : state) {
    auto copy = projects::duplicate_project(id, "Copy");
    state.PauseTiming();
    // Deleted off the clock, so copies do not pile up on the disk between iterations.
    projects::delete_project(copy.meta.id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * FOLDER_FILES * FILE_BYTES);
}
BENCHMARK(BM_Duplicate500MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CpR500MB(benchmark::State& state) {
  auto source = projects::_project_dir(big_project());
  auto target = source.parent_path() / "cp-target";
  for (auto _ : state) {
    base::ProcessSpec spec;
    spec.argv = {"cp", "-r", source.string(), target.string()};
    auto result = base::run_process(spec, std::chrono::minutes(5));
    if (result.exit_code != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    // Needed for more than space: cp -r into an existing folder would nest the copy inside it, so
    // each iteration must start without the target.
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * FOLDER_FILES * FILE_BYTES);
}
BENCHMARK(BM_CpR500MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

Q_BENCHMARK_MAIN("Timing repairs and copies on a real SQLite file.")

}  // namespace bench_project_copies
