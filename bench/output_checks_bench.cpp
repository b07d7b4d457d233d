// Output checks of a finished render: each check and the four of a render's
// finalisation over a 60 s 1080p30 output, against one plain ffmpeg decode of
// the same file (the floor of any check that has to read it); and a cached
// report of a 1 GB output, which only hashes the file, against sha256sum.
//
// "x_baseline" is the time of one iteration divided by that of its baseline,
// measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/process.h"
#include "bench_support.h"
#include "marketing/output_checks.h"
#include "bench_command_line.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path& folder() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("q-qc-bench-" + base::random_hex(8));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void must_run(const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.merge_stderr = false;
  if (base::run_process(spec).exit_code != 0) throw std::runtime_error(argv.front() + " failed");
}

// One 60 s 1920x1080 output at 30 fps, H.264 and AAC as a delivered preview.
const fs::path& output() {
  static const fs::path path = [] {
    const fs::path out = folder() / "final.mp4";
    must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=60", "-f",
              "lavfi", "-i", "sine=f=440:r=48000:d=60", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
              "yuv420p", "-c:a", "aac", "-shortest", out.string()});
    return out;
  }();
  return path;
}

// Seconds of one run of `work`.
template <typename F>
double timed(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return bench::seconds_since(start);
}

// The baselines: the mean iteration of BM_PlainDecode and BM_Sha256sum,
// which run before the benchmarks compared with them.
double decode_seconds = 0;
double sha256sum_seconds = 0;

void plain_decode() { must_run({"ffmpeg", "-loglevel", "error", "-i", output().string(), "-f", "null", "-"}); }

void report_ratio(benchmark::State& state, double total_seconds, double baseline) {
  if (baseline > 0) state.counters["x_baseline"] = total_seconds / static_cast<double>(state.iterations()) / baseline;
}

void BM_PlainDecode(benchmark::State& state) {
  plain_decode();  // warm: the file's pages in memory, as for every check after it
  double total = 0;
  for (auto _ : state) total += timed(plain_decode);
  decode_seconds = total / static_cast<double>(state.iterations());
}

template <typename Check>
void run_check(benchmark::State& state, Check check) {
  double total = 0;
  for (auto _ : state) total += timed([&] { benchmark::DoNotOptimize(check()); });
  report_ratio(state, total, decode_seconds);
}

void BM_Silence(benchmark::State& state) { run_check(state, [] { return marketing::check_output_silence(output()); }); }
void BM_Loudness(benchmark::State& state) { run_check(state, [] { return marketing::check_output_loudness(output()); }); }
void BM_BlackFrames(benchmark::State& state) {
  run_check(state, [] { return marketing::check_output_black_frames(output()); });
}
void BM_WhiteFlash(benchmark::State& state) {
  run_check(state, [] { return marketing::detect_white_flash_spans(output()); });
}

// The four checks of a finalisation, nothing cached. Caption sync costs only
// the recogniser, which this machine does not have.
void BM_FinalisationChecks(benchmark::State& state) {
  const std::vector<marketing::captions::NarrationSegment> narration = {{"Welcome to the tour.", 0.0, 4.0}};
  const marketing::QcRules rules = {{"silence", "v1"}, {"loudness", "v1"}, {"black_frames", "v1"}, {"caption_sync", "v1"}};
  const marketing::QcChecks checks = {
      {"silence", [] { return marketing::check_output_silence(output()); }},
      {"loudness", [] { return marketing::check_output_loudness(output()); }},
      {"black_frames", [] { return marketing::check_output_black_frames(output(), 4.0); }},
      {"caption_sync", [&] { return marketing::check_caption_sync(output(), narration); }},
  };
  const fs::path cache = folder() / "qc-report.json";
  run_check(state, [&] {
    fs::remove(cache);
    return marketing::cached_qc_report(output(), cache, rules, checks);
  });
}

const fs::path& big_output() {
  static const fs::path path = [] {
    const fs::path out = folder() / "big.mp4";
    bench::write_random_file(out, bench::env_size("QC_BENCH_BYTES", size_t{1} << 30));
    return out;
  }();
  return path;
}

void sha256sum() { must_run({"sha256sum", big_output().string()}); }

void BM_Sha256sum(benchmark::State& state) {
  sha256sum();  // warm, as for the cached report after it
  double total = 0;
  for (auto _ : state) total += timed(sha256sum);
  sha256sum_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(big_output())));
}

// A report already cached for the file: the key's hash is the whole cost.
void BM_CachedReport1GB(benchmark::State& state) {
  const marketing::QcRules rules = {{"silence", "v1"}};
  const fs::path cache = folder() / "big-qc-report.json";
  bool ran = false;
  const marketing::QcChecks checks = {{"silence", [&] {
                                         ran = true;
                                         return json::array();
                                       }}};
  marketing::cached_qc_report(big_output(), cache, rules, checks);
  ran = false;
  double total = 0;
  for (auto _ : state)
    total += timed([&] { benchmark::DoNotOptimize(marketing::cached_qc_report(big_output(), cache, rules, checks)); });
  if (ran) state.SkipWithError("the cached report ran a check");
  report_ratio(state, total, sha256sum_seconds);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(big_output())));
}

BENCHMARK(BM_PlainDecode)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Silence)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Loudness)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BlackFrames)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WhiteFlash)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FinalisationChecks)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CachedReport1GB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  CLI::App usage{"Output checks of a finished render."};
  if (auto status = bench::parse_benchmark_command_line(usage, argc, argv)) return *status;
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
