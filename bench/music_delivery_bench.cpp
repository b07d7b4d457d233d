// Music delivery against the bare ffmpeg work underneath it, in one run:
//  1. the master of a 3-minute track (three compressed bands, widening,
//     loudnorm, limiter) against one loudnorm pass over the same file;
//  2. the mixdown of 16 lanes of 60 s (trim, level, EQ, pan, fades, delay,
//     amix, loudnorm) against a plain amix and loudnorm of the same files.
// Medians of MUSIC_DELIVERY_RUNS runs (default 3); the files live in a
// temporary folder removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/process.h"
#include "bench_support.h"
#include "server/music/music_dsp.h"
#include "server/music_mastering/music_mastering.h"
#include "server/music_store.h"
#include "bench_command_line.h"

namespace bench_music_delivery {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Puts the caller's arguments after "-y -loglevel error", so repeated runs overwrite their own
// output file. A non-zero exit becomes an exception carrying ffmpeg's output, so a failed command
// never ends up as a short time in the medians.
void ffmpeg(std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-y", "-loglevel", "error"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  const auto run = base::run_process(spec);
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + run.output);
}

// Each call of `work` is one sample. After sorting, the middle one is taken, or the upper of the
// two middle ones for an even count: 3 runs give s[1], 4 runs give s[2].
double median_seconds(size_t runs, const std::function<void()>& work) {
  std::vector<double> s;
  for (size_t r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    s.push_back(bench::seconds_since(start));
  }
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
}

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"Music delivery against the bare ffmpeg work underneath it, in one run."};
  if (auto status = usage.parse(argc, argv)) return *status;
  const size_t runs = bench::env_size("MUSIC_DELIVERY_RUNS", 3);
  // The random suffix keeps simultaneous runs apart, so the removal at the end deletes only this
  // run's files.
  const fs::path root = fs::temp_directory_path() / ("music-delivery-bench-" + base::random_hex(8));
  ::setenv("QUORVANE_DB_PATH", (root / "quorvane.db").c_str(), 1);
  // Called only after the database path is set, so that the music folder belongs to this run's
  // temporary root.
  const fs::path dir = server::music::_ensure_dir();

  const fs::path track = dir / "track.wav";
  ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:d=180:r=44100:a=0.2", "-ac", "2", track.string()});
  json lanes = json::array();
  std::vector<std::string> plain_args;
  std::string plain_labels;
  // Lane i is a sine of 110 * (i + 1) Hz, from 110 Hz for lane 0 to 1760 Hz for lane 15.
  for (int i = 0; i < 16; ++i) {
    const fs::path lane = dir / ("lane-" + std::to_string(i) + ".wav");
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(110 * (i + 1)) + ":sample_rate=44100:duration=60",
            "-ac", "2", lane.string()});
    // Starts are staggered by half a second, so lane 15 begins at 7.5 s, and the pan cycles
    // through -1, 0 and 1.
    lanes.push_back({{"id", "lane" + std::to_string(i)}, {"file_path", lane.string()}, {"start", i * 0.5},
                     {"duration", 60}, {"volume_db", -20}, {"pan", (i % 3) - 1}, {"fade_in", 1}, {"fade_out", 2},
                     {"eq", json::array({{{"freq", 250}, {"gain_db", -2}, {"q", 1}}})}});
    // Inputs are appended in loop order, so ffmpeg's input number equals i and "[i:a]" names the
    // right lane. The labels grow to "[0:a][1:a]...[15:a]"; another lane count must also change
    // inputs=16 in the amix filter below.
    plain_args.insert(plain_args.end(), {"-i", lane.string()});
    plain_labels += "[" + std::to_string(i) + ":a]";
  }
  const json composition = {{"id", "bench"}, {"duration", 60}, {"stems", lanes}};

  namespace mm = server::music_mastering;
  // Single-pass loudnorm works at 192 kHz internally, so "-ar 48000" sets the rate of the file
  // written.
  const double loudnorm = median_seconds(runs, [&] {
    ffmpeg({"-i", track.string(), "-af", "loudnorm=I=-16.0:TP=-1.0:LRA=9.0", "-ar", "48000",
            (dir / "loudnorm.wav").string()});
  });
  // The `mastered` flag is checked inside the timed work, so a call that returns without mastering
  // ends the program instead of counting as a fast run.
  const double master = median_seconds(runs, [&] {
    if (!mm::_master_audio(track, dir / "master.wav", json{{"target", "standalone"}}).mastered)
      throw std::runtime_error("master failed");
  });
  // normalize=0 stops amix from scaling the lanes down by their number.
  plain_args.insert(plain_args.end(), {"-filter_complex",
                                       plain_labels + "amix=inputs=16:duration=longest:normalize=0,loudnorm=I=-18:"
                                                      "TP=-3:LRA=11[out]",
                                       "-map", "[out]", (dir / "plain-mix.wav").string()});
  const double plain_mix = median_seconds(runs, [&] { ffmpeg(plain_args); });
  const double mixdown = median_seconds(runs, [&] { server::music::_mix_stems(composition, dir / "bench-mix.wav"); });

  std::printf("loudnorm pass, 3 min track:        %.2f s\n", loudnorm);
  // The ratio is the master's median over the baseline's: 10 s against 4 s prints x2.50.
  std::printf("master, 3 min track:               %.2f s (x%.2f of the loudnorm pass)\n", master, master / loudnorm);
  std::printf("plain amix + loudnorm, 16 x 60 s:  %.2f s\n", plain_mix);
  std::printf("mixdown, 16 lanes x 60 s:          %.2f s (x%.2f of the plain mix)\n", mixdown, mixdown / plain_mix);
  std::error_code ec;
  // With an error_code the removal does not throw, so a leftover file cannot turn a finished
  // measurement into a failure.
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace bench_music_delivery
