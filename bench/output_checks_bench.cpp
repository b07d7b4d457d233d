// Output checks of a finished render over a 60 s 1080p30 output: each audio
// check and the one pass of both against one plain decode of the sound alone,
// each picture check against one plain decode of the picture alone, and the
// checks of a render's finalisation (one audio pass, the black stretches)
// against one plain decode of both; and a cached report of a 1 GB output,
// which only hashes the file, against sha256sum.
//
// "x_baseline" is the time of one iteration divided by that of its baseline,
// measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/process.h"
#include "bench_support.h"
#include "marketing/output_checks.h"
#include "bench_command_line.h"

namespace bench_output_checks {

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

// The baselines: the mean iteration of the plain decodes and of
// BM_Sha256sum, which run before the benchmarks compared with them.
double decode_seconds = 0;
double audio_decode_seconds = 0;
double video_decode_seconds = 0;
double sha256sum_seconds = 0;

// One plain decode of `streams` of the output ("-vn" for the sound alone,
// "-an" for the picture alone, nothing for both).
void plain_decode(const std::vector<std::string>& streams = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-i", output().string()};
  argv.insert(argv.end(), streams.begin(), streams.end());
  argv.insert(argv.end(), {"-f", "null", "-"});
  must_run(argv);
}

void report_ratio(benchmark::State& state, double total_seconds, double baseline) {
  if (baseline > 0) state.counters["x_baseline"] = total_seconds / static_cast<double>(state.iterations()) / baseline;
}

// The mean seconds of a plain decode of `streams`, into `mean`.
void decode_baseline(benchmark::State& state, const std::vector<std::string>& streams, double& mean) {
  plain_decode(streams);  // warm: the file's pages in memory, as for every check after it
  double total = 0;
  for (auto _ : state) total += timed([&] { plain_decode(streams); });
  mean = total / static_cast<double>(state.iterations());
}
void BM_PlainDecode(benchmark::State& state) { decode_baseline(state, {}, decode_seconds); }
void BM_PlainAudioDecode(benchmark::State& state) { decode_baseline(state, {"-vn"}, audio_decode_seconds); }
void BM_PlainVideoDecode(benchmark::State& state) { decode_baseline(state, {"-an"}, video_decode_seconds); }

template <typename Check>
void run_check(benchmark::State& state, const double& baseline, Check check) {
  double total = 0;
  for (auto _ : state) total += timed([&] { benchmark::DoNotOptimize(check()); });
  report_ratio(state, total, baseline);
}

void BM_Silence(benchmark::State& state) {
  run_check(state, audio_decode_seconds, [] { return marketing::check_output_silence(output()); });
}
void BM_Loudness(benchmark::State& state) {
  run_check(state, audio_decode_seconds, [] { return marketing::check_output_loudness(output()); });
}
// Both audio checks from their one shared pass.
void BM_AudioMeasures(benchmark::State& state) {
  run_check(state, audio_decode_seconds, [] { return marketing::run_audio_measures(output()); });
}
void BM_BlackFrames(benchmark::State& state) {
  run_check(state, video_decode_seconds, [] { return marketing::check_output_black_frames(output()); });
}
void BM_WhiteFlash(benchmark::State& state) {
  run_check(state, video_decode_seconds, [] { return marketing::detect_white_flash_spans(output()); });
}

// The checks of a finalisation, nothing cached, arranged as the engine
// arranges them: both audio checks read one audio pass. Caption sync costs
// only the recogniser, which this machine does not have.
void BM_FinalisationChecks(benchmark::State& state) {
  const std::vector<marketing::captions::NarrationSegment> narration = {{"Welcome to the tour.", 0.0, 4.0}};
  const marketing::QcRules rules = {{"silence", "v1"}, {"loudness", "v1"}, {"black_frames", "v1"}, {"caption_sync", "v1"}};
  std::string audio_log;
  const marketing::QcChecks checks = {
      {"silence",
       [&] {
         audio_log = marketing::run_audio_measures(output());
         return marketing::parse_silencedetect_stderr(audio_log);
       }},
      {"loudness", [&] { return marketing::loudness_findings(audio_log); }},
      {"black_frames", [] { return marketing::check_output_black_frames(output(), 4.0); }},
      {"caption_sync", [&] { return marketing::check_caption_sync(output(), narration); }},
  };
  const fs::path cache = folder() / "qc-report.json";
  run_check(state, decode_seconds, [&] {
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
BENCHMARK(BM_PlainAudioDecode)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainVideoDecode)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Silence)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Loudness)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AudioMeasures)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BlackFrames)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WhiteFlash)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FinalisationChecks)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CachedReport1GB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"Output checks of a finished render."};
  if (auto status = usage.parse_benchmark(argc, argv)) return *status;
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}

}  // namespace bench_output_checks
