// The master chain's edge-fade and final-mastering passes on a 60 s 1080p
// master, against a plain stream copy of the same file (the floor of any
// pass that has to read and write it).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/hashing.h"
#include "base/process.h"
#include "marketing/rendering/edge_fades.h"
#include "marketing/rendering/final_mastering.h"
#include "bench_command_line.h"

namespace {

namespace fs = std::filesystem;
namespace mr = marketing::rendering;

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

void BM_StreamCopy(benchmark::State& state) {
  const fs::path out = master().parent_path() / "copy.master.mkv";
  for (auto _ : state) mr::_stream_copy(master(), out);
}

void BM_EdgeFades(benchmark::State& state) {
  const fs::path out = master().parent_path() / "faded.master.mkv";
  const std::vector<marketing::timeline::EdgeWindow> windows = {{0.0, "in", 0.4, "fade"},
                                                                {59.6, "out", 0.4, "dissolve"}};
  for (auto _ : state) mr::_apply_edge_fades(master(), out, windows);
}

void BM_FinalMastering(benchmark::State& state) {
  const fs::path out = master().parent_path() / "mastered.master.mkv";
  for (auto _ : state) {
    if (!mr::_apply_final_mastering(master(), out, {-16.0, -1.0, 9.0, 1.15})) {
      state.SkipWithError("mastering fell back to a copy");
    }
  }
}

BENCHMARK(BM_StreamCopy)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EdgeFades)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FinalMastering)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  CLI::App usage{"The master chain's edge-fade and final-mastering passes on a 60 s 1080p master, against a plain stream copy of the same file (the floor of any pass that has to read and write it)."};
  if (auto status = bench::parse_benchmark_command_line(usage, argc, argv)) return *status;
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(master().parent_path(), ec);
  return 0;
}
