// Reading a render child's output: every line of a 100 MB render log goes
// through parse_render_event, with one event line in fifty.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "domain/rendering/render_events.h"
#include "bench_command_line.h"

namespace bench_render_events {

namespace {

using domain::rendering::format_render_event;
using domain::rendering::parse_render_event;

// The lambda fills the static string on the first call and later calls return the same text. The
// benchmark calls this before its timed loop, so building the log is not measured.
const std::string& render_log() {
  static const std::string log = [] {
    constexpr size_t kTarget = 100u * 1000 * 1000;
    std::string text;
    // The loop stops only once the size has reached kTarget, so the last line can run past it. The
    // spare 4096 bytes let it do so without a reallocation.
    text.reserve(kTarget + 4096);
    for (size_t i = 0; text.size() < kTarget; ++i) {
      if (i % 50 == 49) {
        nlohmann::ordered_json fields;
        fields["node_id"] = "scene-" + std::to_string(i % 997);
        fields["kind"] = "composition";
        fields["reason_code"] = "exact_match";
        text += format_render_event("node_reused", fields);
      } else if (i % 3 == 0) {
        text += "frame=" + std::to_string(i % 9000) +
                " fps=29.8 q=-1.0 size=   10240kB time=00:01:23.45 bitrate=1005.3kbits/s speed=1.01x";
      } else {
        text += "  [" + std::to_string(i % 40) + "/40] rendering scene intro-" + std::to_string(i % 40);
      }
      text += '\n';
    }
    return text;
  }();
  return log;
}

void BM_ParseRenderLog(benchmark::State& state) {
  const std::string& log = render_log();
  size_t lines = 0, events = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counters below describe one pass over the log and not the sum of
    // all passes.
    lines = events = 0;
    std::string_view rest = log;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // Without a final newline, npos + 1 would wrap to 0, nothing would be removed and the loop
      // would not end.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      ++lines;
      if (parse_render_event(line)) ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
  // The invariant rate multiplies the lines of one pass by the iteration count before dividing by
  // time.
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["events"] = static_cast<double>(events);
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ParseRenderLog)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("Reading a render child's output.")

}  // namespace bench_render_events
