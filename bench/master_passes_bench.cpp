// The master chain's edge-fade and final-mastering passes on a 60 s 1080p
// master. The edge fades, which encode the picture again, against one plain
// encode of the same file at their own settings (libx264 crf 18 "fast", FLAC);
// final mastering, which copies the picture, against a plain stream copy.
//
// "x_baseline" is the time of one iteration divided by that of its baseline,
// measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/hashing.h"
#include "base/process.h"
#include "domain/rendering/edge_fades.h"
#include "domain/rendering/final_mastering.h"
#include "bench_command_line.h"

namespace bench_master_passes {

namespace {

namespace fs = std::filesystem;
namespace mr = domain::rendering;

// One 60 s 1920x1080 master at 30 fps with FLAC audio at 24000 Hz, made once.
const fs::path& master() {
  static const fs::path path = [] {
    const fs::path dir = fs::temp_directory_path() / ("q-master-bench-" + base::random_hex(8));
    fs::create_directories(dir);
    const fs::path out = dir / "assembled.master.mkv";
    base::ProcessSpec spec;
    spec.argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                 "testsrc2=s=1920x1080:r=30:d=60", "-f", "lavfi", "-i",
                 "sine=f=440:r=24000:d=60", "-ac", "2", "-c:a", "flac", "-c:v", "libx264",
                 "-preset", "ultrafast", "-pix_fmt", "yuv444p", "-shortest", out.string()};
    if (base::run_process(spec).exit_code != 0) throw std::runtime_error("fixture failed");
    return out;
  }();
  return path;
}

// The baselines' mean iterations, measured before the passes compared with
// them.
double copy_seconds = 0;
double encode_seconds = 0;

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times `work` per iteration and reports it against `baseline`.
void timed_against(benchmark::State& state, double baseline, const std::function<void()>& work) {
  double total = 0;
  for (auto _ : state) total += seconds_of(work);
  if (baseline > 0) state.counters["x_baseline"] = total / static_cast<double>(state.iterations()) / baseline;
}

// Times `work` per iteration into `mean`, a baseline of the passes after it.
void baseline(benchmark::State& state, double& mean, const std::function<void()>& work) {
  double total = 0;
  for (auto _ : state) total += seconds_of(work);
  mean = total / static_cast<double>(state.iterations());
}

void BM_StreamCopy(benchmark::State& state) {
  const fs::path out = master().parent_path() / "copy.master.mkv";
  baseline(state, copy_seconds, [&] { mr::_stream_copy(master(), out); });
}

void BM_PlainEncode(benchmark::State& state) {
  const fs::path out = master().parent_path() / "encoded.master.mkv";
  baseline(state, encode_seconds, [&] {
    base::ProcessSpec spec;
    spec.argv = {"ffmpeg", "-y", "-loglevel", "error", "-i", master().string(), "-c:v", "libx264", "-crf", "18",
                 "-preset", "fast", "-c:a", "flac", out.string()};
    if (base::run_process(spec).exit_code != 0) throw std::runtime_error("plain encode failed");
  });
}

void BM_EdgeFades(benchmark::State& state) {
  const fs::path out = master().parent_path() / "faded.master.mkv";
  const std::vector<domain::timeline::EdgeWindow> windows = {{0.0, "in", 0.4, "fade"},
                                                                {59.6, "out", 0.4, "dissolve"}};
  timed_against(state, encode_seconds, [&] { mr::_apply_edge_fades(master(), out, windows); });
}

void BM_FinalMastering(benchmark::State& state) {
  const fs::path out = master().parent_path() / "mastered.master.mkv";
  timed_against(state, copy_seconds, [&] {
    if (!mr::_apply_final_mastering(master(), out, {-16.0, -1.0, 9.0, 1.15})) {
      state.SkipWithError("mastering fell back to a copy");
    }
  });
}

BENCHMARK(BM_StreamCopy)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainEncode)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EdgeFades)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FinalMastering)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"The master chain's edge-fade and final-mastering passes on a 60 s 1080p master, against one plain encode and a plain stream copy of the same file."};
  if (auto status = usage.parse_benchmark(argc, argv)) return *status;
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(master().parent_path(), ec);
  return 0;
}

}  // namespace bench_master_passes
