/*
 * Works out what the timeline leaves uncovered and when talking heads are on screen. Scene, effect
 * and track JSON is first turned into (start, end) spans, each with its own trim rule. Both gap
 * functions then pass those spans to gaps_in, which merges them and walks a cursor from 0 to the
 * total. voice_windows takes another path: it lays out segment types and durations itself, without
 * scene JSON. Nothing is kept between calls.
 */
#include "domain/timeline/spans.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "domain/timeline/fields.h"
#include "domain/timeline/positions.h"
#include "domain/timeline/scene_view.h"
#include "domain/timeline/scene_types.h"

namespace domain::timeline {

using nlohmann::json;

namespace {
// Ends that come from sums of doubles can miss each other by a rounding error; within this
// distance they count as touching.
constexpr double kTouch = 1e-9;
}  // namespace

std::vector<Span> merge_spans(std::vector<Span> spans) {
  // The negated test also drops pairs holding NaN, which would break the ordering std::sort relies
  // on.
  std::erase_if(spans, [](const Span& s) { return !(s.second > s.first); });
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (const Span& s : spans) {
    // With spans sorted by start, comparing against the last merged one is enough. The max keeps
    // an enclosing span whole: (0, 10) then (2, 3) stays (0, 10).
    if (!merged.empty() && s.first <= merged.back().second + kTouch)
      merged.back().second = std::max(merged.back().second, s.second);
    else
      merged.push_back(s);
  }
  return merged;
}

std::vector<Span> gaps_in(const std::vector<Span>& spans, double total) {
  std::vector<Span> gaps;
  if (total <= 0.0) return gaps;
  // The ends are compared after rounding, so a sliver whose ends round to the same value is left
  // out.
  auto add = [&](double a, double b) {
    Span g{base::round3(a), base::round3(b)};
    if (g.second > g.first) gaps.push_back(g);
  };
  // Everything before the cursor is dealt with. Spans (1, 2) and (4, 9) with total 6 give gaps (0,
  // 1) and (2, 4).
  double cursor = 0.0;
  for (const Span& s : merge_spans(spans)) {
    if (cursor >= total) break;
    if (s.first > cursor + kTouch) add(cursor, std::min(s.first, total));
    cursor = std::max(cursor, s.second);
  }
  if (cursor < total - kTouch) add(cursor, total);
  return gaps;
}

std::vector<Span> scene_spans(const json& scenes, double base_duration) {
  std::vector<detail::SceneView> views = detail::read_scenes(scenes);
  SceneTimes starts = detail::starts_of(views, base_duration);
  std::vector<Span> out;
  for (const auto& v : views) {
    if (!v.segment) continue;
    auto it = starts.find(v.id);
    // A segment without a resolved start is left out rather than placed at 0.
    if (it == starts.end()) continue;
    out.emplace_back(it->second, it->second + v.duration);
  }
  return out;
}

std::vector<Span> effect_spans(const json& effects) {
  std::vector<Span> out;
  for (const auto& effect : fields::list(effects)) {
    double start = fields::number_or(fields::get(effect, "start"), 0.0, "effect start");
    double duration = fields::number_or(fields::get(effect, "duration"), 0.0, "effect duration");
    double trim_in = std::max(0.0, fields::number_or(fields::get(effect, "trim_in"), 0.0, "effect trim_in"));
    double trim_out = std::max(0.0, fields::number_or(fields::get(effect, "trim_out"), 0.0, "effect trim_out"));
    // Trims shorten the clip but leave its start alone: start 2, duration 5 and trims of 1 and 1
    // give (2, 5).
    double played = duration - trim_in - trim_out;
    if (played > 0.0) out.emplace_back(start, start + played);
  }
  return out;
}

std::vector<Span> audio_spans(const json& tracks, double total) {
  std::vector<Span> out;
  for (const auto& track : fields::list(tracks)) {
    double start = fields::number_or(fields::get(track, "start_at"), 0.0, "audio track start_at");
    double end = fields::number_or(fields::get(track, "end_at"), total, "audio track end_at");
    double trim_in = std::max(0.0, fields::number_or(fields::get(track, "trim_in"), 0.0, "audio track trim_in"));
    double trim_out = std::max(0.0, fields::number_or(fields::get(track, "trim_out"), 0.0, "audio track trim_out"));
    // Here the trims move both edges inward: 2 to 10 with trims 1 and 2 gives (3, 8).
    if (end - trim_out > start + trim_in) out.emplace_back(start + trim_in, end - trim_out);
  }
  return out;
}

std::vector<Span> video_gaps(const json& scenes, const json& effects, double base_duration) {
  std::vector<Span> spans = scene_spans(scenes, base_duration);
  std::vector<Span> clips = effect_spans(effects);
  spans.insert(spans.end(), clips.begin(), clips.end());
  // Measuring to the latest end means no trailing gap, and no gaps at all without spans.
  double total = 0.0;
  for (const Span& s : spans) total = std::max(total, s.second);
  return gaps_in(spans, total);
}

std::vector<Span> audio_gaps(const json& tracks, double total) {
  return gaps_in(audio_spans(tracks, total), total);
}

std::vector<Span> voice_windows(const std::vector<std::string>& seg_types,
                                const std::vector<double>& seg_durations, double base_duration,
                                double margin,
                                const std::optional<std::vector<std::optional<std::string>>>& transition_overrides) {
  std::vector<Span> windows;
  size_t n = std::min(seg_types.size(), seg_durations.size());
  if (n == 0) return windows;
  std::vector<double> starts(n, 0.0);
  // End of the joined segments so far. Durations 5 and 8 with a 0.5 s crossfade start the second
  // at 4.5 and move this to 12.5.
  double running = seg_durations[0];
  for (size_t i = 1; i < n; ++i) {
    std::optional<std::string> override_text;
    if (transition_overrides && i - 1 < transition_overrides->size())
      override_text = (*transition_overrides)[i - 1];
    double x = transition_for(seg_types[i - 1], seg_types[i], base_duration, override_text).seconds;
    // Unlike the assembler, a cut is clamped too (to the floor); the margin
    // absorbs the difference.
    x = clamp_crossfade(x, running, seg_durations[i]);
    starts[i] = std::max(0.0, running - x);
    running += seg_durations[i] - x;
  }
  for (size_t i = 0; i < n; ++i) {
    if (seg_types[i] != scene_types::TALKING_HEAD || !(seg_durations[i] > 0.0)) continue;
    // Neighbouring windows may overlap, as they aren't merged here.
    windows.emplace_back(std::max(0.0, starts[i] - margin),
                         base::round3(starts[i] + seg_durations[i] + margin));
  }
  return windows;
}

}  // namespace domain::timeline
