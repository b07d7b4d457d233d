// The cache's file-system costs: the file signature of a 1 GiB input (first
// time, then from the memo), one hit test, and a repeated media validation
// (answered by the probe memo after the first run).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/process.h"
#include "domain/rendering/artifact_checks.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/input_signatures.h"
#include "bench_command_line.h"

namespace bench_cache_checks {

namespace {

namespace fs = std::filesystem;
using namespace domain::rendering;

// Times three file-system checks of the cache against real files in one temporary folder, which
// the first caller creates and process exit removes. The two signature cases share a 1 GiB input
// built on first use, before the timed loop starts. The memoised signature and the repeated
// validation make one untimed call first, so their loops see the repeated cost.
struct Workdir {
  Workdir() : path(fs::temp_directory_path() / ("q-cache-bench-" + base::random_hex(8))) {
    fs::create_directories(path);
  }
  ~Workdir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the process.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

Workdir& workdir() {
  static Workdir dir;
  return dir;
}

// 1 GiB of real (non-sparse) bytes, written once.
const fs::path& gib_file() {
  static const fs::path path = [] {
    fs::path p = workdir().path / "input.bin";
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    // 131 is odd, so the low byte takes all 256 values before it repeats: 7, 138, 13 (269 - 256)
    // and so on.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    // 1024 blocks of 2^20 bytes make 2^30, the size that BM_FileSigCold reports per iteration. The
    // stream closes when the lambda returns, so callers get the path of a complete file.
    for (int i = 0; i < 1024; ++i) out << block;
    return p;
  }();
  return path;
}

void BM_FileSigCold(benchmark::State& state) {
  const fs::path& path = gib_file();
  for (auto _ : state) {
    // The permission change is setup, so the clock stops for it and the figure holds the signature
    // alone.
    state.PauseTiming();
    // A new status-change time is a new identity: the memo cannot answer.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                              ((state.iterations() % 2) ? fs::perms::group_read : fs::perms::none));
    state.ResumeTiming();
    benchmark::DoNotOptimize(_file_sig(path));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
}
BENCHMARK(BM_FileSigCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FileSigMemoised(benchmark::State& state) {
  const fs::path& path = gib_file();
  // Fills the memo for the file's present identity, which BM_FileSigCold changes if it ran
  // earlier.
  _file_sig(path);
  for (auto _ : state) benchmark::DoNotOptimize(_file_sig(path));
}
BENCHMARK(BM_FileSigMemoised)->Unit(benchmark::kMicrosecond);

void BM_HitTest(benchmark::State& state) {
  const fs::path folder = workdir().path / "scene";
  fs::create_directories(folder);
  std::ofstream(folder / "segment.mp4") << "segment bytes";
  const std::string key = base::sha256_hex("inputs");
  // Stores the same key that the loop passes in, so the timed test compares equal keys.
  write_cache_key(folder, key);
  for (auto _ : state) benchmark::DoNotOptimize(is_reusable_artifact(folder / "segment.mp4", folder, key));
}
BENCHMARK(BM_HitTest)->Unit(benchmark::kMicrosecond);

void BM_ValidateMediaRepeated(benchmark::State& state) {
  const fs::path clip = workdir().path / "clip.mkv";
  base::ProcessSpec spec;
  // Makes a two-second clip with video (60 frames) and audio. The -y flag lets ffmpeg overwrite
  // the clip when the library calls this function again to size the run.
  spec.argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=2",
               "-f", "lavfi", "-i", "sine=r=24000:d=2", "-c:v", "libx264", "-preset", "ultrafast",
               "-c:a", "flac", "-shortest", clip.string()};
  base::run_process(spec);
  validate_media_artifact(clip, true, true, true);  // the first run probes
  for (auto _ : state) benchmark::DoNotOptimize(validate_media_artifact(clip, true, true, true));
}
BENCHMARK(BM_ValidateMediaRepeated)->Unit(benchmark::kMicrosecond);

}  // namespace

Q_BENCHMARK_MAIN("The cache's file-system costs.")

}  // namespace bench_cache_checks
