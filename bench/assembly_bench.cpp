// The assembly of six scene segments (title, talking head folded over the
// screen after it, stat, blank, outro, a 1.5 s gap and a music bed) at
// 1920x1080 with the pipeline's values (split into its settle, join and mix
// steps) against one ffmpeg pass over the same raw segments (one crossfade
// graph, crf 16 slow, the floor of a single encode).
// ASSEMBLY_BENCH_RESOLUTION changes the frame ("1280x720" on slow machines).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/hashing.h"
#include "base/process.h"
#include "bench_support.h"
#include "marketing/assembly.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/media_probe.h"
#include "bench_command_line.h"

namespace bench_assembly {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string resolution() {
  const char* v = std::getenv("ASSEMBLY_BENCH_RESOLUTION");
  return v != nullptr && *v != '\0' ? v : "1920x1080";
}

void must(const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.merge_stderr = false;
  const auto result = base::run_process(spec);
  if (result.exit_code != 0) throw std::runtime_error(argv.front() + ": " + result.error);
}

struct Fixture {
  fs::path dir;
  std::vector<fs::path> segments;
  std::vector<std::string> types{"screen", "talking_head", "screen", "screen", "blank", "outro"};
  fs::path bed;
};

// Raw segments as the renderers leave them: 1080p H.264 at 30 fps with AAC
// audio, one folder each.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    f.dir = fs::temp_directory_path() / ("q-assembly-bench-" + base::random_hex(8));
    const std::string size = "1920x1080";
    struct Raw {
      const char* name;
      double seconds;
      const char* picture;
    };
    const std::vector<Raw> raws = {{"title", 2, "testsrc2"}, {"head", 3.5, "smptehdbars"}, {"screen", 3, "testsrc"},
                                   {"stat", 2, "smptebars"}, {"blank", 2, "color=c=black"}, {"outro", 3, "rgbtestsrc"}};
    for (const auto& r : raws) {
      const fs::path out = f.dir / r.name / "segment.mp4";
      fs::create_directories(out.parent_path());
      const std::string d = std::to_string(r.seconds);
      const std::string source = std::string(r.picture) + (std::string(r.picture).find('=') == std::string::npos ? "=" : ":") +
                                 "s=" + size + ":r=30:d=" + d;
      must({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", source, "-f", "lavfi", "-i",
            "sine=f=330:r=48000:d=" + d, "-ac", "2", "-c:v", "libx264", "-preset", "fast", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-shortest", out.string()});
      f.segments.push_back(out);
    }
    f.bed = f.dir / "bed.wav";
    must({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=1000:r=48000:d=8", f.bed.string()});
    return f;
  }();
  return f;
}

std::map<std::string, double> seconds;  // name -> last measured wall time

// One assembly; returns the seconds of its steps, read off its progress lines.
std::map<std::string, double> assemble_once() {
  const Fixture& f = fixture();
  marketing::AssemblyOptions o;
  o.resolution = resolution();
  o.music = f.bed;
  o.segment_types = f.types;
  o.gaps = {0.0, 1.5};
  o.audio_codec = "flac";
  o.audio_sample_rate = 24000;
  std::vector<std::pair<std::string, Clock::time_point>> marks;
  o.logger = [&](std::string_view line) { marks.emplace_back(std::string(line), Clock::now()); };
  const auto start = Clock::now();
  marketing::assemble(f.segments, f.dir / "out" / "assembled.master.mkv", o);
  const auto end = Clock::now();
  auto at = [&](const std::string& prefix) {
    for (const auto& [line, t] : marks)
      if (line.starts_with(prefix)) return t;
    return end;
  };
  auto span = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  return {{"normalise", span(start, at("  assemble: normalise done"))},
          {"join", span(at("  assemble: normalise done"), at("  assemble: concat done"))},
          {"mix", span(at("  assemble: concat done"), end)},
          {"total", span(start, end)}};
}

void BM_AssemblyCold(benchmark::State& state) {
  for (auto _ : state) {
    const auto steps = assemble_once();
    for (const auto& [name, s] : steps) state.counters[name + "_s"] = s;
    seconds["cold"] = steps.at("total");
  }
}

// One ffmpeg run: every raw segment scaled into the frame and joined by one
// crossfade graph (the same boundaries and gap), crf 16 slow.
void BM_OnePassBaseline(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto size = resolution();
  const std::string w = size.substr(0, size.find('x')), h = size.substr(size.find('x') + 1);
  std::vector<marketing::XfadeInput> inputs;
  std::vector<std::string> argv{"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
  std::string scale;
  for (std::size_t i = 0; i < f.segments.size(); ++i) {
    inputs.push_back({domain::rendering::_duration(f.segments[i]), f.types[i] == "talking_head" ? "screen" : f.types[i]});
    argv.insert(argv.end(), {"-i", f.segments[i].string()});
    scale += "[" + std::to_string(i) + ":v]scale=" + w + ":" + h + ",setsar=1,format=yuv444p[s" + std::to_string(i) + "];";
  }
  std::string graph = marketing::_build_xfade_filtergraph(inputs, 0.4, {}, {0.0, 0.0, 1.5}, {}, 0.0);
  // The graph reads [i:v]; here it reads the scaled streams.
  for (std::size_t i = 0; i < f.segments.size(); ++i) {
    const std::string from = "[" + std::to_string(i) + ":v]", to = "[s" + std::to_string(i) + "]";
    for (auto p = graph.find(from); p != std::string::npos; p = graph.find(from)) graph.replace(p, from.size(), to);
  }
  argv.insert(argv.end(), {"-filter_complex", scale + graph, "-map", "[vout]", "-map", "[aout]", "-c:v", "libx264",
                           "-crf", "16", "-preset", "slow", "-pix_fmt", "yuv444p", "-c:a", "flac", "-ar", "24000",
                           (f.dir / "out" / "one-pass.mkv").string()});
  fs::create_directories(f.dir / "out");
  for (auto _ : state) {
    const auto start = Clock::now();
    domain::rendering::run_cmd(argv, "ffmpeg");
    seconds["one_pass"] = bench::seconds_since(start);
  }
}

BENCHMARK(BM_OnePassBaseline)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AssemblyCold)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"The assembly of six scene segments (title, talking head folded over the screen after it, stat, blank, outro, a 1.5 s gap and a music bed) at 1920x1080 with the pipeline's values."};
  if (auto status = usage.parse_benchmark(argc, argv)) return *status;
  benchmark::RunSpecifiedBenchmarks();
  if (seconds.count("cold") && seconds.count("one_pass")) {
    std::printf("assembly at %s: cold %.1fs = %.2fx one ffmpeg pass (%.1fs)\n", resolution().c_str(),
                seconds["cold"], seconds["cold"] / seconds["one_pass"], seconds["one_pass"]);
  }
  std::error_code ec;
  fs::remove_all(fixture().dir, ec);
  return 0;
}

}  // namespace bench_assembly
