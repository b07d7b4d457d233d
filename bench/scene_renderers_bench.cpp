// The stand-in Remotion renderer's cost per second of a 1080p title card,
// and the reuse path of a 50-scene project: the render's own keys and hit
// tests only, every segment already rendered and claimed, no renderer started.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"
#include "domain/rendering/publication.h"
#include "marketing/scene_renderers.h"
#include "bench_command_line.h"
#include "support/build_paths.h"

namespace bench_scene_renderers {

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
  base::env::set_overlay("QUORVANE_REMOTION_CLI", std::string(Q_BIN_DIR) + "/standin-remotion");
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
  base::env::set_overlay("TESSARINE_MODE", "dev");
  base::env::set_overlay("QUORVANE_REMOTION_CLI", std::string(Q_BIN_DIR) + "/standin-remotion");
  const fs::path work = scratch();
  // The keys a render computes, over segments the stand-in really rendered:
  // the first scene is rendered, the others publish a copy of its segment
  // under their own keys, as their renders would have.
  const auto keys = marketing::scene_key_builders();
  std::vector<marketing::TitleCardScene> scenes;
  for (int i = 0; i < 50; ++i)
    scenes.push_back({.id = "scene_" + std::to_string(i), .product = "P", .tagline = std::to_string(i), .duration = 4});
  const fs::path rendered = marketing::render_title_card(scenes.front(), work, false, keys);
  for (std::size_t i = 1; i < scenes.size(); ++i) {
    const fs::path dir = work / scenes[i].id;
    fs::create_directories(dir);
    const fs::path temporary = dir / "segment.copy.mp4";
    fs::copy_file(rendered, temporary);
    domain::rendering::publish_claimed(temporary, dir / "segment.mp4", dir / ".cache_key",
                                          keys.title_card(scenes[i]));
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

}  // namespace bench_scene_renderers
