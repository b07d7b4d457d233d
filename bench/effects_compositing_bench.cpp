// The effects pass over a 60 s 1080p master with ten PIP layers and their
// voices, against a plain crf 16 "slow" re-encode of the same master (the
// floor of any pass that must re-encode it once). The warm run reuses every
// clip artifact; the cold run makes the ten cards first.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hashing.h"
#include "base/process.h"
#include "marketing/effects_compositing.h"
#include "bench_command_line.h"

namespace bench_effects_compositing {

namespace {

namespace fs = std::filesystem;

// Runs a command and throws if it fails. The message names the last argument, which is the output
// file in each call here.
void must(const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.argv = argv;
  if (base::run_process(spec).exit_code != 0) throw std::runtime_error("fixture failed: " + argv.back());
}

// Owns the inputs shared by the three benchmarks and the folder they live in. The paths are
// initialised in declaration order, so dir must stay ahead of work and master, which are built
// from it.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("q-effects-bench-" + base::random_hex(8));
  fs::path work = dir / "proj" / "work";
  fs::path master = dir / "assembled.master.mkv";
  std::vector<marketing::EffectClip> clips;

  Fixture() {
    fs::create_directories(work / "presenter");
    must({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=60", "-f",
          "lavfi", "-i", "sine=f=440:r=24000:d=60", "-ac", "2", "-c:a", "flac", "-c:v", "libx264", "-preset",
          "ultrafast", "-pix_fmt", "yuv444p", "-shortest", master.string()});
    // The folder name "presenter" has to equal the source_scene_id of the clips below, which all
    // draw on this one 5 s segment.
    must({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=5", "-f", "lavfi",
          "-i", "sine=f=220:r=24000:d=5", "-c:a", "aac", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", "-shortest", (work / "presenter" / "segment.mp4").string()});
    for (int i = 0; i < 10; ++i) {
      marketing::EffectClip c;
      c.id = "pip" + std::to_string(i);
      c.kind = "talking_head_pip";
      c.source_scene_id = "presenter";
      // Clips start every 5.5 s and last 5 s, leaving half a second between them. The last one
      // runs from 49.5 s to 54.5 s, inside the 60 s master.
      c.start = 5.5 * i;
      c.duration = 5.0;
      c.trim_out = 0.1;
      // Five columns and two rows give ten different positions, since 5 and 2 share no factor.
      // Clip 7 lands at x = 100 + 150 * 2 = 400 and y = 500.
      c.offset_x = 100.0 + 150 * (i % 5);
      c.offset_y = 100.0 + 400 * (i % 2);
      c.pip_background = "solid:#101820";
      c.pip_shape = i % 2 ? "rounded" : "rect";
      c.pip_corner_radius = i % 2 ? 0.1 : 0.0;
      c.audio_pause_duration = 0.2;
      clips.push_back(c);
    }
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters because an
    // exception leaving a destructor ends the program.
    fs::remove_all(dir, ec);
  }
  // Gives each run an untouched copy of the master, overwriting the one the previous run worked
  // on.
  fs::path fresh_base() const {
    const fs::path base = work / "base.master.mkv";
    fs::copy_file(master, base, fs::copy_options::overwrite_existing);
    return base;
  }
};

// Built on the first call and shared afterwards, so the slow ffmpeg set-up happens once.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PlainReencode(benchmark::State& state) {
  // This first use of the fixture comes before the loop, which keeps its construction out of the
  // measured time; composite does the same.
  const fs::path out = fixture().dir / "plain.master.mkv";
  for (auto _ : state)
    must({"ffmpeg", "-y", "-loglevel", "error", "-i", fixture().master.string(), "-c:v", "libx264", "-preset",
          "slow", "-crf", "16", "-pix_fmt", "yuv444p", "-c:a", "flac", "-ar", "24000", out.string()});
}

void composite(benchmark::State& state, bool warm) {
  auto& f = fixture();
  for (auto _ : state) {
    // Copying the master and removing the keys are preparation, so the clock stands still for
    // them.
    state.PauseTiming();
    const fs::path base = f.fresh_base();
    // A cold run deletes each clip's key file, such as effect_pip0_pip.cache_key, so that the
    // cards are made again. A key that does not exist yet is no error.
    if (!warm)
      for (const auto& c : f.clips) fs::remove(f.work / ("effect_" + c.id + "_pip.cache_key"));
    state.ResumeTiming();
    marketing::_composite_effects_tracks(base, f.clips, f.work, "1920x1080");
  }
}

void BM_CompositeTenLayersCold(benchmark::State& state) { composite(state, false); }
void BM_CompositeTenLayersWarm(benchmark::State& state) { composite(state, true); }

// The registration order matters: the cold run leaves behind the artifacts that the warm run
// reuses. Real time is used because the encoding happens in child processes, whose CPU time is not
// part of this process's own.
BENCHMARK(BM_PlainReencode)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CompositeTenLayersCold)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CompositeTenLayersWarm)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"The effects pass over a 60 s 1080p master with ten PIP layers and their voices, against a plain crf 16 \"slow\" re-encode of the same master (the floor of any pass that must re-encode it once)."};
  if (auto status = usage.parse_benchmark(argc, argv)) return *status;
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

}  // namespace bench_effects_compositing
