// The whole render road through the running engine, in one run, on the
// reference project (six scenes, 52.5 s at 1080p30, made through the API with
// ffmpeg-made assets): the cold render against one libx264 pass over the
// frames it produced, at the preview's 4:2:0 and at the master's own 4:4:4
// crf 16 "slow", and, when installed, against melt twice: over the scene
// segments the engine rendered, and building the same timeline from the same
// assets (its scenes drawn by melt, as a user of melt would); the warm
// re-render and the render after a one-caption edit as shares of cold; and
// the render tree's peak memory for 3, 12 and 30 title cards of 4 s.
#include <sys/sysinfo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "base/busy_machine.h"
#include "base/process.h"
#include "bench_command_line.h"
#include "bench_support.h"
#include "render_road.h"

namespace bench_render_road {

using namespace e2e::road;

namespace {

// Seconds of a render stream and its tree's peak memory in KiB; throws unless
// the stream ends with "done".
struct Timed {
  double seconds = 0;
  long long peak_kib = 0;
  std::vector<Event> events;
};
Timed timed_render(const RoadEngine& engine, const std::string& target) {
  Timed out;
  const auto start = std::chrono::steady_clock::now();
  out.peak_kib = render_tree_peak_kib(engine, target, &out.events);
  out.seconds = bench::seconds_since(start);
  return out;
}

// Seconds of `argv` (melt's, without its consumer) into libx264 at the
// master's crf 16 "slow" in `output`.
double melt_seconds(std::vector<std::string> argv, const fs::path& output) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.argv.insert(spec.argv.end(), {"-consumer", "avformat:" + output.string(), "vcodec=libx264", "preset=slow",
                                     "crf=16", "acodec=aac", "real_time=-1"});
  const auto start = std::chrono::steady_clock::now();
  const auto run = base::run_process(spec, std::chrono::seconds(1800));
  if (run.exit_code != 0) throw std::runtime_error("melt failed: " + run.output.substr(0, 2000));
  return bench::seconds_since(start);
}

// melt over the rendered scene segments of `project` in order, with a
// 15-frame luma mix at every boundary.
std::vector<std::string> melt_over_segments(const fs::path& melt, const RoadEngine& engine,
                                            const std::string& project, const json& scenes) {
  std::vector<std::string> argv{melt.string()};
  const fs::path work = engine.data() / "quorvane-projects" / project / "work";
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    argv.push_back((work / scenes[i]["id"].get<std::string>() / "segment.mp4").string());
    if (i > 0) argv.insert(argv.end(), {"-mix", "15", "-mixer", "luma"});
  }
  return argv;
}

// melt building the reference timeline from the project's own assets, as a
// user of melt would: each scene a colour or the screenshot for its length
// with its texts drawn over it, a 15-frame luma mix at every boundary, and
// the music bed at -18 dB mixed under the whole.
std::vector<std::string> melt_from_assets(const fs::path& melt, const fs::path& screenshot, const fs::path& bed,
                                          const json& scenes) {
  std::vector<std::string> argv{melt.string(), "-profile", "atsc_1080p_30"};
  const auto text = [&](const std::string& words, const std::string& valign, int size) {
    argv.insert(argv.end(), {"-attach-clip", "dynamictext:" + words, "halign=center", "valign=" + valign,
                             "size=" + std::to_string(size), "fgcolour=#ffffff", "pad=120"});
  };
  long total = 0;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const json& scene = scenes[i];
    const std::string type = scene["type"];
    const long frames = std::lround(scene["duration"].get<double>() * 30);
    const bool over_shot = type == "screen" || type == "stat_card";
    argv.push_back(over_shot ? screenshot.string() : type == "blank" ? "color:#000000" : "color:#101828");
    argv.push_back("length=" + std::to_string(frames));
    argv.push_back("out=" + std::to_string(frames - 1));
    if (scene.contains("product")) text(scene["product"], "middle", 140);
    if (scene.contains("stat")) text(scene["stat"], "middle", 200);
    for (const char* line : {"tagline", "caption", "url"})
      if (scene.contains(line)) text(scene[line], "bottom", 64);
    total += frames;
    if (i > 0) {
      argv.insert(argv.end(), {"-mix", "15", "-mixer", "luma"});
      total -= 15;
    }
  }
  argv.insert(argv.end(), {"-audio-track", bed.string(), "in=0", "out=" + std::to_string(total - 1),
                           "-attach-track", "volume", "level=-18", "-transition", "mix:-1", "always_active=1",
                           "a_track=0", "b_track=1", "sum=1"});
  return argv;
}

// Seconds of one libx264 pass at crf 16 "slow" over the picture of `master`
// in `pix_fmt`.
double one_pass_seconds(const fs::path& master, const std::string& pix_fmt, const fs::path& output) {
  const auto start = std::chrono::steady_clock::now();
  ffmpeg({"-i", master.string(), "-map", "0:v", "-c:v", "libx264", "-preset", "slow", "-crf", "16", "-pix_fmt",
          pix_fmt, output.string()});
  return bench::seconds_since(start);
}

}  // namespace

Q_PROGRAM_MAIN(int argc, char** argv) {
  bench::Usage usage{"The whole render road through the running engine, in one run."};
  double card_seconds = 4.0;
  usage.option("--card-seconds", card_seconds, "length of each title card of the peak-memory projects");
  if (auto status = usage.parse(argc, argv)) return *status;
  try {
    RoadEngine engine;
    const auto project = make_reference_project(engine);
    const std::string base = "/api/projects/" + project.id;

    const Timed cold = timed_render(engine, base + "/render");
    const fs::path master = fs::path(cold.events.back().data).replace_extension(".master.mkv");

    const double one_pass = one_pass_seconds(master, "yuv420p", engine.data() / "one-pass.mp4");
    const double one_pass_444 = one_pass_seconds(master, "yuv444p", engine.data() / "one-pass-444.mp4");
    std::optional<double> melt, melt_assets;
    if (const auto program = base::which("melt")) {
      const json scenes = reference_scenes(project.screenshot);
      melt = melt_seconds(melt_over_segments(*program, engine, project.id, scenes), engine.data() / "melt.mp4");
      const fs::path fixtures = engine.data() / "reference-fixtures";
      melt_assets = melt_seconds(melt_from_assets(*program, fixtures / "shot.png", fixtures / "bed.wav", scenes),
                                 engine.data() / "melt-assets.mp4");
    }

    const Timed warm = timed_render(engine, base + "/render");
    const auto saved =
        engine.call("PUT", base, json{{"scenes", reference_scenes(project.screenshot, "Edit faster")}}.dump());
    if (saved.status != 200) throw std::runtime_error("edit: " + saved.text);
    const Timed edited = timed_render(engine, base + "/render");
    // The edited screen's 12 s of the 52.5 s timeline.
    const double edited_share = 12.0 / 52.5;

    std::vector<std::pair<int, long long>> peaks;
    for (int scenes : {3, 12, 30}) {
      const std::string cards = make_card_project(engine, scenes, card_seconds, 0.5, "1920x1080");
      peaks.emplace_back(scenes, timed_render(engine, "/api/projects/" + cards + "/render").peak_kib);
    }

    // A run pinned with taskset has fewer cores than the machine.
    std::cout << "cores " << base::usable_cores() << " of the machine's " << get_nprocs() << "\n"
              << "ffmpeg " << base::trim(base::run_process({.argv = {"ffmpeg", "-version"}}).output.substr(0, 40))
              << "\n";
    std::printf("cold render      %8.2f s   tree peak %.0f MiB\n", cold.seconds, cold.peak_kib / 1024.0);
    std::printf("one x264 pass    %8.2f s   cold/one-pass %.2f (goal <= 2.0)   4:2:0 crf 16 slow\n", one_pass,
                cold.seconds / one_pass);
    std::printf("one x264 pass    %8.2f s   cold/one-pass %.2f                 4:4:4 crf 16 slow (the master's)\n",
                one_pass_444, cold.seconds / one_pass_444);
    if (melt) {
      std::printf("melt, assets     %8.2f s   cold/melt %.2f (goal < 1.0)   the same timeline from the same assets\n",
                  *melt_assets, cold.seconds / *melt_assets);
      std::printf("melt, segments   %8.2f s   cold/melt %.2f                over the engine's rendered scenes\n",
                  *melt, cold.seconds / *melt);
    } else {
      std::printf("melt             not installed: no cold/melt\n");
    }
    std::printf("warm render      %8.2f s   warm/cold %.4f (goal <= 0.01)\n", warm.seconds, warm.seconds / cold.seconds);
    std::printf("one-caption edit %8.2f s   edit/cold %.2f (goal <= %.2f, the scene's share + 0.1)\n",
                edited.seconds, edited.seconds / cold.seconds, edited_share + 0.1);
    for (const auto& [scenes, kib] : peaks)
      std::printf("%2d cards of %.1f s: render tree peak %8.0f MiB   /3 cards %.2f (goal flat)\n", scenes,
                  card_seconds, kib / 1024.0, static_cast<double>(kib) / static_cast<double>(peaks[0].second));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "render road benchmark failed: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace bench_render_road
