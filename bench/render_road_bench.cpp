// The whole render road through the running engine, in one run: the cold
// render after the voice-over preparation against one ffmpeg pass over the
// same frames (the delivered master's video to H.264 at the pipeline's own
// settings), the warm re-render with nothing changed as a share of cold, and
// a render after a one-scene edit against a forced render of that scene
// alone plus the cold render's time from its first assemble line to "done".
#include <sys/sysinfo.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <iostream>
#include <thread>

#include "bench_support.h"
#include "render_road.h"
#include "bench_command_line.h"

using namespace e2e::road;

namespace {

// Seconds of a stream request; throws unless it ends with "done".
double timed_stream(const RoadEngine& engine, const std::string& target, std::vector<Event>* events = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  auto got = engine.stream(target);
  const double seconds = bench::seconds_since(start);
  if (got.empty() || got.back().event != "done") throw std::runtime_error(target + "\n" + console_of(got));
  if (events) *events = std::move(got);
  return seconds;
}

// When the render's console first shows an assemble line, polled from the
// status route beside the stream (the stream itself is read whole).
class AssembleWatch {
 public:
  AssembleWatch(const RoadEngine& engine, const std::string& status_path)
      : thread_([this, &engine, status_path] {
          while (!stop_) {
            auto s = engine.call("GET", status_path);
            for (const auto& line : s.body.value("progress_lines", json::array()))
              if (line.is_string() && line.get<std::string>().rfind("  assemble ", 0) == 0 && !seen_) {
                seen_ = std::chrono::steady_clock::now();
              }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~AssembleWatch() {
    stop_ = true;
    thread_.join();
  }
  std::optional<std::chrono::steady_clock::time_point> seen() const { return seen_; }

 private:
  std::atomic<bool> stop_{false};
  std::optional<std::chrono::steady_clock::time_point> seen_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App usage{"The whole render road through the running engine, in one run."};
  if (auto status = bench::parse_command_line(usage, argc, argv)) return *status;
  try {
    RoadEngine engine;
    const auto project = make_road_project(engine);
    const std::string base = "/api/projects/" + project.id;
    timed_stream(engine, base + "/prepare?targets=avatar_voiceover:vo");

    std::vector<Event> cold_events;
    double cold = 0, assemble_tail = 0;
    {
      AssembleWatch watch(engine, base + "/status");
      cold = timed_stream(engine, base + "/render", &cold_events);
      const auto done = std::chrono::steady_clock::now();
      if (!watch.seen()) throw std::runtime_error("no assemble line in the cold render");
      assemble_tail = std::chrono::duration<double>(done - *watch.seen()).count();
    }
    const fs::path master = fs::path(cold_events.back().data).replace_extension(".master.mkv");

    const auto ff_start = std::chrono::steady_clock::now();
    ffmpeg({"-i", master.string(), "-map", "0:v", "-c:v", "libx264", "-preset", "slow", "-crf", "16", "-pix_fmt",
            "yuv420p", (engine.data() / "baseline.mp4").string()});
    const double baseline = bench::seconds_since(ff_start);

    const double warm = timed_stream(engine, base + "/render");
    const double forced_scene = timed_stream(engine, base + "/render?scene=shot&force=true");

    auto saved = engine.call("PUT", base, json{{"scenes", road_scenes(project.screenshot, "Edit faster")}}.dump());
    if (saved.status != 200) throw std::runtime_error("edit: " + saved.text);
    const double edited = timed_stream(engine, base + "/render");

    std::cout << "cores " << get_nprocs() << "\n"
              << "ffmpeg " << base::trim(base::run_process({.argv = {"ffmpeg", "-version"}}).output.substr(0, 40))
              << "\n";
    std::printf("cold render      %8.2f s\n", cold);
    std::printf("ffmpeg baseline  %8.2f s   cold/baseline %.2f (limit 1.3)\n", baseline, cold / baseline);
    std::printf("warm render      %8.2f s   warm/cold %.2f%% (limit 2%%)\n", warm, 100.0 * warm / cold);
    std::printf("forced scene     %8.2f s   cold assemble-to-done %.2f s\n", forced_scene, assemble_tail);
    std::printf("one-scene edit   %8.2f s   edit/(scene+tail) %.2f (limit 1.0)\n", edited,
                edited / (forced_scene + assemble_tail));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "render road benchmark failed: " << e.what() << "\n";
    return 1;
  }
}
