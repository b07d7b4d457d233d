// The stand-in Remotion renderer's cost per second of a 1080p title card,
// and the reuse path of a 50-scene project: keys and hit tests only, every
// segment already claimed, no renderer started.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"
#include "marketing/scene_renderers.h"
#include "bench_command_line.h"

namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  char path[] = "/tmp/q-bench-scenes-XXXXXX";
  if (!::mkdtemp(path)) std::abort();
  return path;
}

marketing::SceneKeyBuilders title_keys() {
  marketing::SceneKeyBuilders keys;
  keys.title_card = [](const marketing::TitleCardScene& s) { return "title:" + s.id + ":" + s.product; };
  return keys;
}

void BM_StandinTitleCardSecondsPerSecond(benchmark::State& state) {
  base::env::set_overlay("TESSARINE_MODE", "dev");
  base::env::set_overlay("QUORVANE_REMOTION_CLI", Q_BIN_DIR "/standin-remotion");
  const fs::path work = scratch();
  const double seconds = 4.0;
  int run = 0;
  for (auto _ : state) {
    marketing::render_title_card({.id = "t", .product = "Bench " + std::to_string(run++), .duration = seconds}, work,
                                 false, title_keys());
  }
  state.counters["render_s_per_video_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * seconds, benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kInvert);
  fs::remove_all(work);
}
BENCHMARK(BM_StandinTitleCardSecondsPerSecond)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

void BM_ReusePathOf50Scenes(benchmark::State& state) {
  const fs::path work = scratch();
  const auto keys = title_keys();
  std::vector<marketing::TitleCardScene> scenes;
  for (int i = 0; i < 50; ++i) {
    scenes.push_back({.id = "scene_" + std::to_string(i), .product = "P", .duration = 4});
    const fs::path dir = work / scenes.back().id;
    fs::create_directories(dir);
    std::ofstream(dir / "segment.mp4") << "segment";
    std::ofstream(dir / ".cache_key") << keys.title_card(scenes.back());
  }
  // Reuse lines go nowhere: only keys and hit tests are measured.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 1);
  for (auto _ : state)
    for (const auto& scene : scenes) benchmark::DoNotOptimize(marketing::render_title_card(scene, work, true, keys));
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null_fd);
  fs::remove_all(work);
}
BENCHMARK(BM_ReusePathOf50Scenes)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("The stand-in Remotion renderer's cost per second of a 1080p title card, and the reuse path of a 50-scene project.")
