// The melody guide of a long reference: synthesize_guide_track for
// GUIDE_BENCH_SECONDS of audio (default 300) with GUIDE_BENCH_NOTES notes
// (default 2,000, overlapping in pairs), against writing the same number of
// silent samples through libsndfile in the same run (the floor any
// synthesiser pays). Medians of GUIDE_BENCH_RUNS runs (default 7); the CPU
// time is printed too, as wall time on a loaded machine says little.
#include <sndfile.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "server/music/melody_guide.h"
#include "support.h"
#include "bench_command_line.h"

namespace bench_melody_guide {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write_silence(const fs::path& path, size_t samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<int16_t> zeros(samples, 0);
  sf_write_short(f, zeros.data(), static_cast<sf_count_t>(zeros.size()));
  sf_close(f);
}

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"The melody guide of a long reference."};
  if (auto status = usage.parse(argc, argv)) return *status;
  const double seconds = static_cast<double>(bench::env_size("GUIDE_BENCH_SECONDS", 300));
  const size_t count = bench::env_size("GUIDE_BENCH_NOTES", 2000);
  const size_t runs = std::max<size_t>(1, bench::env_size("GUIDE_BENCH_RUNS", 7));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pitch(48, 84), velocity(40, 127);
  json notes = json::array();
  const double step = seconds / static_cast<double>(count);
  for (size_t i = 0; i < count; ++i)
    notes.push_back({{"pitch", pitch(rng)},
                     {"start", static_cast<double>(i) * step},
                     {"duration", step * 2.0},  // each note overlaps the next
                     {"velocity", velocity(rng)}});
  e2e::TempDir dir;
  std::vector<double> guide, guide_cpu, floor;
  for (size_t r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    server::music::melody_guide::synthesize_guide_track(notes, seconds, dir.path() / "guide.wav");
    guide_cpu.push_back(static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
    guide.push_back(bench::seconds_since(start));
    start = std::chrono::steady_clock::now();
    write_silence(dir.path() / "silence.wav", static_cast<size_t>(seconds * 32000), 32000);
    floor.push_back(bench::seconds_since(start));
  }
  const double g = median(guide), f = median(floor);
  std::printf("synthesize_guide_track: %.0f s, %zu notes: median %.3f s wall, %.3f s CPU over %zu runs "
              "(target < 0.5 s)\n",
              seconds, count, g, median(guide_cpu), runs);
  std::printf("baseline, writing as many silent samples: median %.3f s; ratio %.1fx\n", f, g / f);
  return g < 0.5 ? 0 : 1;
}

}  // namespace bench_melody_guide
