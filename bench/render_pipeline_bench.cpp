// A warm re-render of six 10 s 1080p title cards joined by crossfades, every
// artifact already claimed: the whole driver with all its stages and the
// master chain in process,
// with the share of its time spent hashing cache keys and publishing copies,
// and its ratio to the six segment duration probes alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/record.h"
#include "bench_support.h"
#include "marketing/assembly_keys.h"
#include "marketing/pipeline.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/publication.h"
#include "marketing/scene_renderers.h"
#include "server/db.h"
#include "server/projects.h"
#include "bench_command_line.h"
#include "support/build_paths.h"

namespace bench_render_pipeline {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Standard output to /dev/null while alive: only the work is measured.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

struct Fixture {
  fs::path root;
  marketing::PipelineOptions options;
  std::vector<marketing::TitleCardScene> cards;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    char path[] = "/tmp/q-bench-pipeline-XXXXXX";
    if (!::mkdtemp(path)) std::abort();
    f.root = path;
    ::setenv("QUORVANE_DB_PATH", (f.root / "quorvane.db").c_str(), 1);
    ::setenv("QUORVANE_PROJECTS_DIR", (f.root / "projects").c_str(), 1);
    base::env::set_overlay("TESSARINE_MODE", "dev");
    base::env::set_overlay("QUORVANE_REMOTION_CLI", std::string(Q_BIN_DIR) + "/standin-remotion");
    json scenes = json::array();
    for (int i = 0; i < 6; ++i) {
      const std::string id = "card_" + std::to_string(i);
      scenes.push_back({{"type", "title_card"}, {"id", id}, {"product", "Bench"}, {"tagline", id},
                        {"duration", 10}, {"transition_out", "fade"}});
      f.cards.push_back({.id = id, .product = "Bench", .tagline = id, .duration = 10});
    }
    server::models::CreateProjectRequest req;
    req.name = "Bench Film";
    const auto id = server::projects::create_project(req).meta.id;
    server::projects::update_project(id, base::validate<server::models::UpdateProjectRequest>(json{{"scenes", scenes}}));
    fs::create_directories(f.root / "assets");
    f.options.project_ref = "project:" + id;
    f.options.assets_dir = (f.root / "assets").string();
    f.options.output = (f.root / "out" / "bench.mp4").string();
    // Every stage a render runs by default, the measure stage included, at
    // the project's own 1920x1080.
    f.options.stages = {marketing::_ALL_STAGES().begin(), marketing::_ALL_STAGES().end()};
    f.options.work_dir = f.root / "work";
    QuietStdout quiet;
    marketing::_run_pipeline(f.options);  // cold: everything rendered and claimed
    return f;
  }();
  return f;
}

// The keys a warm render computes, over the same files.
void hash_keys(const Fixture& f) {
  const auto keys = marketing::scene_key_builders();
  marketing::AssemblyArgs args;
  for (const auto& card : f.cards) {
    benchmark::DoNotOptimize(keys.title_card(card));
    args.segments.push_back(*f.options.work_dir / card.id / "segment.mp4");
  }
  benchmark::DoNotOptimize(marketing::_assembly_cache_key(marketing::_assembly_inputs(args)));
  const fs::path work = *f.options.work_dir;
  const fs::path delivery = f.root / "out" / "bench.master.mkv";
  benchmark::DoNotOptimize(marketing::_final_mastering_cache_key(work / "assembled.master.mkv", json::object()));
  benchmark::DoNotOptimize(marketing::_preview_cache_key(delivery, "640x360"));
}

// The copies a warm render publishes: the assembly over the delivery
// master, the mastered master over it, the preview to the output.
void publish_copies(const Fixture& f) {
  const fs::path work = *f.options.work_dir;
  const fs::path scratch = f.root / "copies";
  fs::create_directories(scratch);
  domain::rendering::publish_copy(work / "assembled.master.mkv", scratch / "a.master.mkv");
  domain::rendering::publish_copy(work / "mastered.master.mkv", scratch / "b.master.mkv");
  domain::rendering::publish_copy(work / "final.preview.mp4", scratch / "c.mp4");
}

// The one duration probe per segment that the scene loop makes.
void probe_segments(const Fixture& f) {
  const domain::rendering::MediaProbeExecutor probe;
  for (const auto& card : f.cards) benchmark::DoNotOptimize(probe.duration(*f.options.work_dir / card.id / "segment.mp4"));
}

template <class F>
double average_seconds(F&& work, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) work();
  return bench::seconds_since(start) / runs;
}

void BM_WarmRerenderSixTitleCards(benchmark::State& state) {
  const Fixture& f = fixture();
  double total = 0;
  {
    QuietStdout quiet;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(marketing::_run_pipeline(f.options));
      total += bench::seconds_since(start);
    }
  }
  const double warm = total / static_cast<double>(state.iterations());
  const double keys = average_seconds([&] { hash_keys(f); }, 3);
  const double copies = average_seconds([&] { publish_copies(f); }, 3);
  state.counters["warm_s"] = warm;
  state.counters["key_hashing_share"] = keys / warm;
  state.counters["copies_share"] = copies / warm;
  // The baseline: the segment probes alone, the floor of a warm render.
  state.counters["over_probes_ratio"] = warm / average_seconds([&] { probe_segments(f); }, 3);
}
BENCHMARK(BM_WarmRerenderSixTitleCards)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

Q_BENCHMARK_MAIN("A warm re-render of six 10 s 1080p title cards joined by crossfades, every artifact already claimed.")

}  // namespace bench_render_pipeline
