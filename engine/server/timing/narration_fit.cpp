/*
 * Times visuals to the speech they accompany. build_cells groups scenes and effect clips around
 * voice starts; fit_cells then walks the cells in order with one running cursor, taking the speech
 * length, deriving a target length for the cell, sharing it among the visuals and proposing a
 * start and duration for each occupant. Because the cursor carries over, a cell that grows or
 * shrinks moves those after it. The inputs are only read, and the result is a list of CellChange
 * records for differences that matter. Times are in seconds.
 */
#include "server/timing/narration_fit.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/record_fields.h"
#include "base/text.h"
#include "domain/timeline/fields.h"
#include "server/timing/text_policy.h"

namespace server::timing {

// fit_cells fills the record by position in this same order, so a reordered field has to be
// changed there too.
Q_RECORD_TABLE(CellChange) {
  Q_FIELD(clip_id);
  Q_FIELD(lane);
  Q_FIELD(current_start);
  Q_FIELD(current_duration);
  Q_FIELD(proposed_start);
  Q_FIELD(proposed_duration);
  Q_FIELD(tail_hold_seconds);
  Q_FIELD(reason);
}

using nlohmann::json;
namespace fields = domain::timeline::fields;

namespace detail {

std::string one_decimal(double x) { return fmt::format("{:.1f}", base::round_half_even(x, 1)); }
double round3(double x) { return base::round_half_even(x, 3); }

}  // namespace detail

namespace {

// Seconds below which two times count as equal: used to group voice starts, join spans, stop the
// floor passes and drop negligible changes.
constexpr double kTolerance = 0.01;

using detail::one_decimal;
using detail::round3;

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Type (scenes), trimmed and lower-cased.
std::string scene_type(const json& occupant) {
  return base::ascii_lower(base::trim(fields::text(fields::get(occupant, "type"))));
}

std::string kind_of(const json& occupant) { return fields::text(fields::get(occupant, "kind")); }

}  // namespace

bool is_visual_effect(const json& clip) {
  if (!contains(VISUAL_EFFECT_KINDS, kind_of(clip))) return false;
  const json* lane = fields::get(clip, "lane");
  if (lane && !lane->is_null()) return fields::text(lane) == "visual";
  // No lane value: a panel's own visual sits on the base track at z_index 0
  // or below; decoration is stacked above it.
  const json* z = fields::get(clip, "z_index");
  // A z_index that does not convert to a number does not disqualify the clip; the track still
  // decides.
  if (z && !z->is_null()) {
    auto v = fields::to_number(*z);
    if (v && *v > 0) return false;
  }
  const json* track = fields::get(clip, "track");
  if (!track || track->is_null()) return true;
  std::string t = fields::text(track);
  return t.empty() || t == "0";
}

namespace {

bool is_voice_clip(const json& clip) { return contains(VOICE_EFFECT_KINDS, kind_of(clip)); }

// Stability matters for equal starts: build_cells lists scenes before effect clips, and that order
// survives.
std::vector<const json*> stable_by_start(std::vector<const json*> lane) {
  std::stable_sort(lane.begin(), lane.end(),
                   [](const json* a, const json* b) { return occupant_start(*a) < occupant_start(*b); });
  return lane;
}

std::optional<std::string> voice_name(const json& clip) {
  const json* v = fields::get(clip, "voice");
  if (!v || v->is_null()) return std::nullopt;
  return fields::text(v);
}

// The per-voice callback wins; when it is unset or returns nothing, default_timing applies, then a
// default-built VoiceTiming.
VoiceTiming timing_of(const json& clip, const FitOptions& options) {
  VoiceTiming fallback = options.default_timing.value_or(VoiceTiming{});
  if (!options.timing_for_voice) return fallback;
  return options.timing_for_voice(voice_name(clip)).value_or(fallback);
}

bool is_measured(const json& clip) { return fields::text(fields::get(clip, "duration_source")) == "actual"; }

// A voice clip's timing and speech length, resolved once per fit.
struct VoiceSpeech {
  VoiceTiming timing;
  double seconds = 0.0;
};

// A measured clip's speech is its length after trims, with text, timing and speed ignored; the
// others are estimated from their text.
double speech_with(const json& clip, const VoiceTiming& timing) {
  if (is_measured(clip)) return played_length(clip);
  return estimate_speech_seconds(fields::text(fields::get(clip, "text")), timing, occupant_speed(clip));
}

// The result runs parallel to cell.voices, and fit_cells pairs the two by index.
std::vector<VoiceSpeech> speeches_of(const Cell& cell, const FitOptions& options) {
  std::vector<VoiceSpeech> out;
  for (const auto& v : cell.voices) {
    VoiceTiming timing = timing_of(v.get(), options);
    out.push_back({timing, speech_with(v.get(), timing)});
  }
  return out;
}

// Voices of a cell start together, so the longest speech counts, stretched by the tail: 4s with a
// tail of 0.25 wants 5s. The lower bound keeps room for floors and fixed visuals: with floors of
// 2s, a fixed 8s visual and an elastic one need 2 + 2 + 6 = 10s, so 10 wins over 5. Without speech
// the cell keeps its present visual length.
double target_length(const Cell& cell, const std::vector<VoiceSpeech>& speeches, double tail) {
  double visual = cell.visual_length();
  if (cell.voices.empty()) return round3(visual);
  double speech = 0.0;
  for (const auto& s : speeches) speech = std::max(speech, s.seconds);
  if (speech <= 0) return round3(visual);
  double wanted = speech * (1 + tail);
  double floors = 0.0, fixed_excess = 0.0;
  for (const auto& v : cell.visuals) {
    floors += floor_for(v.get());
    if (is_fixed(v.get())) fixed_excess += played_length(v.get()) - floor_for(v.get());
  }
  fixed_excess = std::max(0.0, fixed_excess);
  return round3(std::max(wanted, floors + fixed_excess));
}

// Shares `target` among the visuals: fixed ones keep their length, elastic
// ones share the rest in proportion, then visuals below their floor are
// raised at the expense of those above theirs.
std::vector<double> allocate(const Cell& cell, double target) {
  // Example: target 10, a fixed 4s visual, elastic ones of 6s and 2s, floors of 2s. The budget of
  // 6 splits into 4.5 and 1.5; the second is raised to 2, and the 0.5 comes off the first, giving
  // 4 and 2. With no elastic visual the lengths stay as they are, whatever the target.
  size_t n = cell.visuals.size();
  std::vector<double> current(n), floors(n), lengths(n);
  std::vector<bool> fixed(n);
  double fixed_sum = 0.0, elastic_sum = 0.0;
  size_t elastic = 0;
  for (size_t i = 0; i < n; ++i) {
    const json& v = cell.visuals[i].get();
    current[i] = lengths[i] = played_length(v);
    floors[i] = floor_for(v);
    fixed[i] = is_fixed(v);
    if (fixed[i]) fixed_sum += current[i];
    else elastic_sum += current[i], ++elastic;
  }
  if (elastic > 0) {
    double budget = target - fixed_sum;
    for (size_t i = 0; i < n; ++i) {
      if (fixed[i]) continue;
      // Elastic visuals that all play for zero seconds have no proportions to follow, so they
      // share equally, which also avoids dividing by zero.
      lengths[i] = elastic_sum == 0 ? budget / static_cast<double>(elastic) : budget * (current[i] / elastic_sum);
    }
    for (size_t pass = 0; pass < elastic; ++pass) {
      // The deficit has to be summed before the short visuals are raised, since raising them
      // erases it.
      double deficit = 0.0;
      for (size_t i = 0; i < n; ++i)
        if (!fixed[i]) deficit += std::max(0.0, floors[i] - lengths[i]);
      if (deficit <= kTolerance) break;
      for (size_t i = 0; i < n; ++i)
        if (!fixed[i] && lengths[i] < floors[i]) lengths[i] = floors[i];
      double slack = 0.0;
      for (size_t i = 0; i < n; ++i)
        if (!fixed[i] && lengths[i] > floors[i] + kTolerance) slack += lengths[i] - floors[i];
      if (slack <= 0) break;  // no donor
      // Taking no more than the slack, split by each donor's share of it, keeps donors from
      // falling below their own floors. If the slack is too small, floors win and the lengths add
      // up to more than the budget.
      double taken = std::min(deficit, slack);
      for (size_t i = 0; i < n; ++i)
        if (!fixed[i] && lengths[i] > floors[i] + kTolerance)
          lengths[i] -= taken * ((lengths[i] - floors[i]) / slack);
    }
  }
  // Each length is rounded on its own, so their sum can differ from the target by a few
  // thousandths.
  for (double& l : lengths) l = round3(l);
  return lengths;
}

// The last text also serves a visual that only moves, or whose growth is too small to count as a
// hold.
std::string visual_reason(double grew, double hold) {
  if (hold > 0)
    return "visual grows " + one_decimal(grew) + "s to cover its voiceover; last frame held " + one_decimal(hold) + "s";
  if (grew < 0) return "visual shrinks " + one_decimal(-grew) + "s to match its voiceover";
  return "visual already matches its voiceover";
}

bool is_material(const CellChange& c) {
  return std::fabs(c.proposed_start - c.current_start) > kTolerance ||
         std::fabs(c.proposed_duration - c.current_duration) > kTolerance || c.tail_hold_seconds > kTolerance;
}

}  // namespace

// Negative trims count as zero and the result never goes below zero: duration 5 with trims 1 and
// -2 plays 4s, with trims 3 and 3 it plays 0s.
double played_length(const json& occupant) {
  double duration = fields::lenient(fields::get(occupant, "duration"));
  double trim_in = std::max(0.0, fields::lenient(fields::get(occupant, "trim_in")));
  double trim_out = std::max(0.0, fields::lenient(fields::get(occupant, "trim_out")));
  return std::max(0.0, duration - trim_in - trim_out);
}

double occupant_start(const json& occupant) { return fields::lenient(fields::get(occupant, "start")); }

bool is_fixed(const json& occupant) { return fields::text(fields::get(occupant, "duration_anchor")) == "fixed"; }

std::string occupant_id(const json& occupant) { return fields::text(fields::get(occupant, "id")); }

std::optional<double> occupant_speed(const json& occupant) {
  const json* s = fields::get(occupant, "speed");
  return s ? fields::to_number(*s) : std::nullopt;
}

// The scene type is checked before the kind, so a demo-like type gets the demo floor even if its
// kind is a visual effect. Anything unrecognised gets the demo floor as well.
double floor_for(const json& occupant) {
  static const std::vector<std::string> kDemoLike = {"demo", "screen", "capture"};
  if (contains(kDemoLike, scene_type(occupant))) return DEMO_FLOOR_SECONDS;
  if (contains(VISUAL_EFFECT_KINDS, kind_of(occupant))) return CARD_FLOOR_SECONDS;
  return DEMO_FLOOR_SECONDS;
}

// Returns the longest-playing voice, the earlier one on a tie, and null when the cell has no
// voices.
const json* Cell::voice() const {
  const json* best = nullptr;
  double longest = 0.0;
  for (const auto& v : voices) {
    double played = played_length(v.get());
    if (!best || played > longest) best = &v.get(), longest = played;
  }
  return best;
}

// Visuals define the start whenever there are any, even if a voice begins earlier; an empty cell
// starts at 0.
double Cell::start() const {
  const auto& from = visuals.empty() ? voices : visuals;
  if (from.empty()) return 0.0;
  double s = occupant_start(from.front().get());
  for (const auto& o : from) s = std::min(s, occupant_start(o.get()));
  return s;
}

double Cell::visual_length() const {
  double total = 0.0;
  for (const auto& v : visuals) total += played_length(v.get());
  return total;
}

// Sorting first lets each span be compared with the last merged one only. Spans 0-2, 2.005-4 and
// 5-6 become 0-4 and 5-6; taking the larger end keeps a span nested inside another from shortening
// it.
std::vector<std::pair<double, double>> Cell::covered_spans() const {
  std::vector<std::pair<double, double>> spans;
  for (const auto& v : visuals) {
    double played = played_length(v.get());
    if (played <= 0) continue;
    double s = occupant_start(v.get());
    spans.emplace_back(s, s + played);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<double, double>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second + kTolerance)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  return merged;
}

// If the regular layout throws, scenes are placed end to end from 0: lengths 3 and 2 start at 0
// and 3. Blank scenes take up time here too.
domain::timeline::SceneTimes _resolve_starts(const json& scenes) {
  try {
    return domain::timeline::compute_scene_starts(scenes);
  } catch (const std::exception&) {
    domain::timeline::SceneTimes out;
    double cursor = 0.0;
    for (const auto& scene : fields::list(scenes)) {
      out[occupant_id(scene)] = cursor;
      cursor += played_length(scene);
    }
    return out;
  }
}

std::vector<Cell> build_cells(const json& scenes, const json& effects) {
  domain::timeline::SceneTimes starts = _resolve_starts(scenes);

  // Scenes without a stored start are copied with their resolved one.
  std::vector<json> placed_scenes;
  for (const auto& scene : fields::list(scenes)) {
    // Blank scenes are dropped only after starts were resolved, so the others keep the positions
    // they had with the blanks in the list.
    if (scene_type(scene) == "blank") continue;
    const json* start = fields::get(scene, "start");
    if (start && !start->is_null()) {
      placed_scenes.push_back(scene);
      continue;
    }
    // A scene that is not an object is replaced by an empty one, because a string key cannot be
    // set on an array or a scalar.
    json copy = scene.is_object() ? scene : json::object();
    auto it = starts.find(occupant_id(scene));
    copy["start"] = it == starts.end() ? 0.0 : it->second;
    placed_scenes.push_back(std::move(copy));
  }

  std::vector<const json*> visual_lane, voice_lane;
  // Pointers are taken only once placed_scenes is complete; a later push_back could reallocate it
  // and leave them dangling.
  for (const auto& s : placed_scenes) visual_lane.push_back(&s);
  for (const auto& clip : fields::list(effects)) {
    // Clips that are neither base visuals nor voices join no cell, so they get no proposal.
    if (is_visual_effect(clip)) visual_lane.push_back(&clip);
    else if (is_voice_clip(clip)) voice_lane.push_back(&clip);
  }
  visual_lane = stable_by_start(std::move(visual_lane));
  voice_lane = stable_by_start(std::move(voice_lane));

  std::vector<Cell> cells;
  // Without voices everything falls into one cell, whose total length fit_cells then keeps.
  if (voice_lane.empty()) {
    if (visual_lane.empty()) return cells;
    Cell only;
    for (const json* v : visual_lane) only.visuals.emplace_back(*v);
    cells.push_back(std::move(only));
    return cells;
  }

  // boundaries[c] is the start of the first voice in cells[c]. Later voices are compared with that
  // start, not with their predecessor: starts 0, 0.008 and 0.016 give two cells, the third voice
  // opening the second. This relies on the lane being sorted.
  std::vector<double> boundaries;
  for (const json* clip : voice_lane) {
    double s = occupant_start(*clip);
    if (!boundaries.empty() && std::fabs(s - boundaries.back()) <= kTolerance) {
      cells.back().voices.emplace_back(*clip);
      continue;
    }
    boundaries.push_back(s);
    cells.emplace_back().voices.emplace_back(*clip);
  }

  // A voice clip named after a visual keeps that visual in its own cell.
  std::unordered_map<std::string, size_t> bound;
  // "intro-voiceover" or "intro-pip" binds the visual "intro" to its cell; if several voices name
  // the same visual, the last cell wins.
  for (size_t c = 0; c < cells.size(); ++c) {
    for (const auto& clip : cells[c].voices) {
      std::string id = occupant_id(clip.get());
      for (std::string_view suffix : {"-voiceover", "-pip"}) {
        if (id.size() >= suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0) {
          bound[id.substr(0, id.size() - suffix.size())] = c;
          break;
        }
      }
    }
  }

  // The name binding outranks time. Otherwise a visual joins the last cell starting no later than
  // it does, within the tolerance: with boundaries 0 and 5, one at 4.995 goes to the second.
  // Visuals ahead of the first voice stay in the first cell.
  for (const json* visual : visual_lane) {
    size_t target = 0;
    auto it = bound.find(occupant_id(*visual));
    if (it != bound.end()) {
      target = it->second;
    } else {
      double s = occupant_start(*visual);
      for (size_t c = 0; c < boundaries.size(); ++c)
        if (boundaries[c] - kTolerance <= s) target = c;
    }
    cells[target].visuals.emplace_back(*visual);
  }
  return cells;
}

double speech_length(const json& voice, const FitOptions& options) {
  return speech_with(voice, timing_of(voice, options));
}

std::vector<CellChange> fit_cells(const std::vector<Cell>& cells, const FitOptions& options) {
  std::vector<CellChange> out;
  if (cells.empty()) return out;
  // Only the first cell's start is taken from the timeline. Later cells follow the cursor, which
  // closes gaps between them: a first cell at 2 with target 5 puts the next at 7, wherever it was.
  double cursor = cells.front().start();
  for (const Cell& cell : cells) {
    std::vector<VoiceSpeech> speeches = speeches_of(cell, options);
    double target = target_length(cell, speeches, options.tail);
    std::vector<double> lengths = allocate(cell, target);

    // Visuals are laid end to end in cell order, so ones that overlapped before are proposed one
    // after the other.
    double position = round3(cursor);
    for (size_t i = 0; i < cell.visuals.size(); ++i) {
      const json& v = cell.visuals[i].get();
      double played = played_length(v);
      double grew = lengths[i] - played;
      // Growth of at least MIN_HOLD_SECONDS is also reported as a hold of the last frame; smaller
      // growth shows only in the duration.
      double hold = grew >= MIN_HOLD_SECONDS ? round3(grew) : 0.0;
      out.push_back({occupant_id(v), "visual", round3(occupant_start(v)), round3(played), position, lengths[i], hold,
                     visual_reason(grew, hold)});
      position = round3(position + lengths[i]);
    }

    for (size_t i = 0; i < cell.voices.size(); ++i) {
      const json& clip = cell.voices[i].get();
      const auto& [timing, speech] = speeches[i];
      if (speech <= 0) continue;  // nothing speakable and not measured
      // The rate is the inverse of the time per character, 0.05s giving 20 chars/sec; the default
      // stands in for a zero or negative value that could not be inverted sensibly.
      double rate = 1.0 / (timing.seconds_per_char > 0 ? timing.seconds_per_char : DEFAULT_SECONDS_PER_CHAR);
      std::string reason = std::to_string(count_speakable_chars(fields::text(fields::get(clip, "text")))) +
                           " characters at " + one_decimal(rate) + " chars/sec = " + one_decimal(speech) +
                           "s of speech";
      // Every voice of the cell is proposed at the cell's start, level with its first visual.
      out.push_back({occupant_id(clip), "voice", round3(occupant_start(clip)), round3(played_length(clip)),
                     round3(cursor), round3(speech), 0.0, std::move(reason)});
    }
    // Advances by the target, not by the sum of the visuals, so a cell holding only voices still
    // reserves its speech plus tail.
    cursor = round3(cursor + target);
  }
  // Filtering comes last, so occupants that barely change still take their place in the layout
  // above.
  std::erase_if(out, [](const CellChange& c) { return !is_material(c); });
  return out;
}

}  // namespace server::timing
