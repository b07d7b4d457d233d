// Speech timing on a large project: cutting 300 voice clips and 300 visuals
// into cells, fitting them and running the repairs, as a narration-fit
// preview does; and the text policy with 50 rules over 10 kB of narration, as
// a save or a campaign compile does.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "server/timing/narration_fit.h"
#include "server/timing/narration_repairs.h"
#include "server/timing/text_policy.h"
#include "bench_command_line.h"

namespace bench_speech_timing {

namespace {

using nlohmann::json;
namespace timing = server::timing;

struct Timeline {
  json scenes = json::array();
  json effects = json::array();
};

Timeline make_timeline(int voices, int visuals) {
  static const char* kTypes[] = {"screen", "demo", "title_card", "talking_head", "blank", "media_card"};
  // Voice clips take the first 40 to 99 characters. The first sentence has 52, so some texts stop
  // inside it and others run on, the longest past the periods of "e.g.".
  static const std::string kLine =
      "Open the dashboard, pick a project and press render. The preview is ready in seconds, e.g. for a review. ";
  Timeline t;
  double at = 0.0;
  for (int i = 0; i < visuals; ++i) {
    double duration = 4.0 + (i % 5) * 1.5;
    if (i % 3 == 2) {
      json clip = {{"id", "panel_" + std::to_string(i)}, {"kind", i % 2 ? "hyperframes" : "composition"},
                   {"start", at}, {"duration", duration}, {"track", "0"}};
      if (i % 7 == 0) clip["duration_anchor"] = "fixed";
      t.effects.push_back(std::move(clip));
    } else {
      json scene = {{"id", "scene_" + std::to_string(i)}, {"type", kTypes[i % 6]}, {"duration", duration}};
      if (i % 4 != 1) scene["start"] = at;  // some scenes take their resolved start
      t.scenes.push_back(std::move(scene));
    }
    at += duration;
  }
  // For 300 voices over 2100 s the step is 7 s; a clip fills 6.3 s of it and leaves 0.7 s free.
  double step = at / voices;
  for (int i = 0; i < voices; ++i) {
    // Repeats the i % 3 rule of the visuals, so the id of voice i names visual i. This needs at
    // least as many visuals as voices. Clip 1 becomes scene_1-voiceover, clip 2 panel_2-pip.
    std::string owner = i % 3 == 2 ? "panel_" + std::to_string(i) : "scene_" + std::to_string(i);
    json clip = {{"id", owner + (i % 2 ? "-voiceover" : "-pip")},
                 {"kind", i % 2 ? "voiceover" : "talking_head_pip"},
                 {"start", i * step},
                 {"duration", step * 0.9},
                 {"text", kLine.substr(0, 40 + (i * 13) % 60)},
                 {"voice", i % 4 ? "narrator-02 (warm)" : "nova"},
                 {"speed", 0.9 + (i % 5) * 0.05}};
    // Multiples of 6 are even, so only talking_head_pip clips get this mark.
    if (i % 6 == 0) clip["duration_source"] = "actual";
    t.effects.push_back(std::move(clip));
  }
  return t;
}

timing::FitOptions options() {
  timing::FitOptions o;
  o.timing_for_voice = [](const std::optional<std::string>& voice) -> std::optional<timing::VoiceTiming> {
    // rfind from position 0 is a prefix test. It matches "narrator-02 (warm)", the voice of three
    // clips in four; "nova" and a missing voice get nullopt, so a fit meets both answers.
    if (voice && voice->rfind("narrator", 0) == 0) return timing::VoiceTiming{0.085, 40};
    return std::nullopt;
  };
  return o;
}

void BM_BuildCells(benchmark::State& state) {
  Timeline t = make_timeline(300, 300);
  for (auto _ : state) benchmark::DoNotOptimize(timing::build_cells(t.scenes, t.effects));
}
BENCHMARK(BM_BuildCells)->Unit(benchmark::kMillisecond);

void BM_FitCells(benchmark::State& state) {
  Timeline t = make_timeline(300, 300);
  auto cells = timing::build_cells(t.scenes, t.effects);
  auto o = options();
  for (auto _ : state) benchmark::DoNotOptimize(timing::fit_cells(cells, o));
}
BENCHMARK(BM_FitCells)->Unit(benchmark::kMillisecond);

// One pass makes all five calls, so the reported time is their sum. They get the cells as
// build_cells returns them, with no fit before.
void BM_Repairs(benchmark::State& state) {
  Timeline t = make_timeline(300, 300);
  auto cells = timing::build_cells(t.scenes, t.effects);
  auto o = options();
  for (auto _ : state) {
    benchmark::DoNotOptimize(timing::find_coverage_gaps(cells));
    benchmark::DoNotOptimize(timing::propose_coverage_fixes(cells));
    benchmark::DoNotOptimize(timing::find_violations(cells));
    benchmark::DoNotOptimize(timing::find_speed_fixes(cells, o));
    benchmark::DoNotOptimize(timing::find_rewrite_debt(cells, o));
  }
}
BENCHMARK(BM_Repairs)->Unit(benchmark::kMillisecond);

// 50 rules of both kinds and severities, over a narration of about 10 kB.
json make_rules() {
  json rules = json::array();
  for (int i = 0; i < 50; ++i) {
    json r = {{"id", "rule-" + std::to_string(i)}, {"scope", {"speech"}}, {"severity", i % 5 == 4 ? "warn" : "block"}};
    // The index sets both the form of a rule and the number it looks for: rule 2 searches for
    // (\d+)%2, which the text holds as "2%2" in its third line.
    switch (i % 4) {
      case 0: r["kind"] = "literal", r["pattern"] = "word" + std::to_string(i), r["replacement"] = "term"; break;
      // The replacement is JSON null here but an empty string in the default case, so the policy
      // gets both forms.
      case 1: r["kind"] = "regex", r["pattern"] = "\\b(?:um|uh)" + std::to_string(i) + "\\b,? ?", r["replacement"] = nullptr; break;
      case 2: r["kind"] = "regex", r["pattern"] = "(\\d+)%" + std::to_string(i), r["replacement"] = "\\1 percent"; break;
      default: r["kind"] = "regex", r["pattern"] = "^Note" + std::to_string(i) + ": ", r["replacement"] = ""; break;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

std::string make_text() {
  std::string text;
  // The size is tested before each append, so the text ends less than one line past 10 KiB. At 50
  // to 56 bytes a line the index passes 100, so each rule's number comes up several times.
  for (int i = 0; text.size() < 10 * 1024; ++i)
    text += "Note" + std::to_string(i % 50) + ": café word" + std::to_string(i % 50) + " um" + std::to_string(i % 50) +
            ", it grew " + std::to_string(i) + "%" + std::to_string(i % 50) + " this quarter.\n";
  return text;
}

// The rules go in as JSON on every pass, so any work the call does to prepare them is timed too.
void BM_ApplyTextPolicy(benchmark::State& state) {
  json rules = make_rules();
  std::string text = make_text();
  for (auto _ : state) benchmark::DoNotOptimize(timing::apply_text_policy(text, "speech", &rules));
}
BENCHMARK(BM_ApplyTextPolicy)->Unit(benchmark::kMillisecond);

void BM_ScanTextPolicy(benchmark::State& state) {
  json rules = make_rules();
  std::string text = make_text();
  for (auto _ : state) benchmark::DoNotOptimize(timing::scan_text_policy(text, "speech", &rules));
}
BENCHMARK(BM_ScanTextPolicy)->Unit(benchmark::kMillisecond);

}  // namespace

Q_BENCHMARK_MAIN("Speech timing on a large project.")

}  // namespace bench_speech_timing
