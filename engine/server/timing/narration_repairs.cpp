/*
 * Compares voice and picture inside a cell and returns proposed edits as data, leaving the cells
 * untouched. One path works on wall-clock positions: uncovered subtracts the picture spans from a
 * voice's span, and both the gap report and the frame-hold proposals start from its result. The
 * other path works on lengths in locked cells: repairable_voice picks the voice, in_band judges
 * it, speed_fix tries a new speed, and the rewrite list takes what speed_fix declines. Given the
 * same cells and options, a cell therefore gets a speed change or a rewrite request, not both.
 */
#include "server/timing/narration_repairs.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/numbers.h"
#include "base/record_fields.h"
#include "domain/timeline/fields.h"
#include "server/timing/unicode_text.h"

namespace server::timing {

Q_RECORD_TABLE(ContractViolation) {
  Q_FIELD(voice_id);
  Q_FIELD(visual_ids);
  Q_FIELD(voice_seconds);
  Q_FIELD(visual_seconds);
  Q_FIELD(overrun_seconds);
  Q_FIELD(reason);
}

Q_RECORD_TABLE(CoverageGap) {
  Q_FIELD(voice_id);
  Q_FIELD(gap_start);
  Q_FIELD(gap_end);
  Q_FIELD(uncovered_seconds);
  Q_FIELD(visual_ids);
  Q_FIELD(reason);
}

Q_RECORD_TABLE(SpeedChange) {
  Q_FIELD(clip_id);
  Q_FIELD(current_speed);
  Q_FIELD(proposed_speed);
  Q_FIELD(speech_seconds);
  Q_FIELD(proposed_speech_seconds);
}

Q_RECORD_TABLE(RewriteRequest) {
  Q_FIELD(clip_id);
  Q_FIELD(text);
  Q_FIELD(voice);
  Q_FIELD(speed);
  Q_FIELD(visual_seconds);
  Q_FIELD(speech_seconds);
  Q_FIELD(target_speech_seconds);
  Q_FIELD(mode);
}

namespace {

using nlohmann::json;
using Span = std::pair<double, double>;
namespace fields = domain::timeline::fields;
using detail::one_decimal;
using detail::round3;

// Slack in seconds for the length comparisons in is_locked and in_band; gaps, overruns and growth
// are measured against MIN_HOLD_SECONDS instead.
constexpr double kNarrationRepairsTolerance = 0.01;

std::vector<std::string> visual_ids(const Cell& cell) {
  std::vector<std::string> ids;
  for (const auto& v : cell.visuals) ids.push_back(occupant_id(v.get()));
  return ids;
}

double end_of(const json& occupant) { return occupant_start(occupant) + played_length(occupant); }

// The stretches of [begin, end) outside `covered` (sorted, merged), at least
// one frame long: a sub-frame sliver between adjacent clips is rounding
// noise, not a black frame.
std::vector<Span> uncovered(double begin, double end, const std::vector<Span>& covered) {
  // The cursor marks how far the picture reaches so far. For 0 to 10 with picture at 2-5 and
  // 5.02-9 it collects 0-2, 5-5.02 and 9-10, and the final filter drops the 0.02 s sliver.
  // Unsorted spans would break the early exits.
  std::vector<Span> out;
  double cursor = begin;
  for (const auto& [b, e] : covered) {
    if (e <= cursor) continue;
    if (b >= end) break;
    if (b > cursor) out.emplace_back(cursor, std::min(b, end));
    cursor = std::max(cursor, e);
    if (cursor >= end) break;
  }
  if (cursor < end) out.emplace_back(cursor, end);
  std::erase_if(out, [](const Span& s) { return s.second - s.first < MIN_HOLD_SECONDS; });
  return out;
}

// One fixed visual locks the whole cell; otherwise the picture is locked once it has shrunk to the
// sum of its floors. A card (4) and a demo (6) lasting 10.005 s together are locked, at 12 s they
// are not.
bool is_locked(const Cell& cell) {
  if (cell.visuals.empty()) return false;
  double floors = 0.0;
  for (const auto& v : cell.visuals) {
    if (is_fixed(v.get())) return true;
    floors += floor_for(v.get());
  }
  return cell.visual_length() <= floors + kNarrationRepairsTolerance;
}

// Tails are fractions of the speech, hence the division: 11 s of picture accepts speech from 10 to
// about 10.476 s, plus the tolerance at both ends.
bool in_band(double speech, double visual_length) {
  double low = visual_length / (1 + MAX_TAIL), high = visual_length / (1 + MIN_TAIL);
  return speech >= low - kNarrationRepairsTolerance && speech <= high + kNarrationRepairsTolerance;
}

std::string trimmed_text(const json& clip) { return detail::strip(fields::text(fields::get(clip, "text"))); }

// The voice of a locked cell with text, or nullptr.
const json* repairable_voice(const Cell& cell) {
  const json* voice = cell.voice();
  if (!voice || !is_locked(cell) || trimmed_text(*voice).empty()) return nullptr;
  return voice;
}

std::optional<SpeedChange> speed_fix(const Cell& cell, const FitOptions& options) {
  const json* voice = repairable_voice(cell);
  if (!voice) return std::nullopt;
  double visual = cell.visual_length();
  double speech = speech_length(*voice, options);
  if (in_band(speech, visual)) return std::nullopt;
  double current = clamp_speed(occupant_speed(*voice));
  std::optional<double> proposed = speed_to_fill(speech, current, visual / (1 + DEFAULT_TAIL));
  // Both speeds are rounded to 2 decimals, so exact comparison is enough to spot a proposal that
  // changes nothing.
  if (!proposed || *proposed == current) return std::nullopt;
  double adjusted = speech * current / *proposed;
  if (!in_band(adjusted, visual)) return std::nullopt;
  // Filled by position: the four numbers share one type, so reordering the struct's members would
  // swap values without a compile error.
  return SpeedChange{occupant_id(*voice), current, *proposed, round3(speech), round3(adjusted)};
}

}  // namespace

std::vector<CoverageGap> find_coverage_gaps(const std::vector<Cell>& cells) {
  std::vector<CoverageGap> out;
  for (const Cell& cell : cells) {
    // A cell without visuals has no spans, so its voices are reported as uncovered from start to
    // end.
    std::vector<Span> covered = cell.covered_spans();
    for (const auto& voice : cell.voices) {
      double begin = occupant_start(voice.get()), end = end_of(voice.get());
      if (end <= begin) continue;
      for (const auto& [a, b] : uncovered(begin, end, covered)) {
        out.push_back({occupant_id(voice.get()), round3(a), round3(b), round3(b - a), visual_ids(cell),
                       one_decimal(b - a) + "s of this voice plays over black (uncovered from " + one_decimal(a) +
                           "s to " + one_decimal(b) + "s)"});
      }
    }
  }
  return out;
}

std::vector<CellChange> propose_coverage_fixes(const std::vector<Cell>& cells, double tail) {
  std::vector<CellChange> out;
  for (const Cell& cell : cells) {
    if (cell.visuals.empty() || cell.voices.empty()) continue;
    // The voices are treated as one stretch from earliest start to latest end, so a pause between
    // two of them also counts as needing picture.
    double voice_begin = occupant_start(cell.voices.front().get()), voice_end = end_of(cell.voices.front().get());
    for (const auto& v : cell.voices) {
      voice_begin = std::min(voice_begin, occupant_start(v.get()));
      voice_end = std::max(voice_end, end_of(v.get()));
    }
    // Keyed by index so that gaps naming the same visual end in one change, and the changes come
    // out in the cell's visual order.
    std::map<size_t, double> proposals;  // visual index to proposed length
    for (const auto& [gap_begin, gap_end] : uncovered(voice_begin, voice_end, cell.covered_spans())) {
      // Of an overlapping pair, the clip on screen at the cut is the one extended.
      std::optional<size_t> previous, following;
      for (size_t i = 0; i < cell.visuals.size(); ++i) {
        const json& v = cell.visuals[i].get();
        if (played_length(v) <= 0) continue;
        // Picks the latest-ending visual that is over when the gap opens, allowing one frame of
        // slack; on equal ends the earlier one in the list stays.
        if (end_of(v) <= gap_begin + MIN_HOLD_SECONDS &&
            (!previous || end_of(v) > end_of(cell.visuals[*previous].get())))
          previous = i;
        if (occupant_start(v) > gap_begin + MIN_HOLD_SECONDS &&
            (!following || occupant_start(v) < occupant_start(cell.visuals[*following].get())))
          following = i;
      }
      // A gap with nothing before it has no last frame to hold, and a fixed visual must keep its
      // length.
      if (!previous || is_fixed(cell.visuals[*previous].get())) continue;
      const json& prev = cell.visuals[*previous].get();
      // The hold stops where the next visual starts, so the two do not overlap. Without a next
      // visual it covers the voice plus the tail: a cell starting at 0 with voice until 10 and
      // tail 0.075 gives 10.75, so a visual ending at 8 grows by 2.75 s.
      double target_end = following ? occupant_start(cell.visuals[*following].get())
                                    : cell.start() + (voice_end - cell.start()) * (1 + tail);
      double target_length = target_end - occupant_start(prev);
      if (target_length - played_length(prev) < MIN_HOLD_SECONDS) continue;
      double& proposal = proposals[*previous];
      // A new map entry starts at 0, so the first length is taken as is and later ones can only
      // raise it.
      proposal = std::max(proposal, target_length);
    }
    for (const auto& [i, proposal] : proposals) {
      const json& v = cell.visuals[i].get();
      double played = played_length(v);
      // The played length already includes an earlier hold, so the new growth is added to it: 0.5
      // s held plus 2.75 s of growth gives 3.25 s.
      double held = fields::lenient(fields::get(v, "tail_hold_seconds"));
      out.push_back({occupant_id(v), "visual", round3(occupant_start(v)), round3(played), round3(occupant_start(v)),
                     round3(proposal), round3(held + proposal - played),
                     "hold the last frame for " + one_decimal(proposal - played) +
                         "s so the voice above is not left playing over black"});
    }
  }
  return out;
}

std::vector<ContractViolation> find_violations(const std::vector<Cell>& cells) {
  std::vector<ContractViolation> out;
  for (const Cell& cell : cells) {
    if (cell.visuals.empty() || cell.voices.empty()) continue;
    double picture = cell.visual_length();
    for (const auto& voice : cell.voices) {
      double speech = played_length(voice.get());
      // Compares lengths, not positions: a voice that starts late can run past its picture without
      // an overrun here and still show up as a coverage gap.
      double overrun = speech - picture;
      if (overrun < MIN_HOLD_SECONDS) continue;
      out.push_back({occupant_id(voice.get()), visual_ids(cell), round3(speech), round3(picture), round3(overrun),
                     "voice overruns its visuals by " + one_decimal(overrun) + "s (" + one_decimal(speech) +
                         "s of speech over " + one_decimal(picture) + "s of picture)"});
    }
  }
  return out;
}

std::optional<double> speed_to_fill(double speech_seconds, std::optional<double> speed, double target_seconds) {
  if (speech_seconds <= 0 || target_seconds <= 0) return std::nullopt;
  // Length is taken as inversely proportional to speed. Speech of 12 s at 1.0 for a 10 s target
  // asks for 1.2 and gets 1.1, which still lasts about 10.9 s; callers must check the result.
  double ideal = clamp_speed(speed) * speech_seconds / target_seconds;
  return base::round_half_even(std::clamp(ideal, MIN_VOICE_SPEED, MAX_VOICE_SPEED), 2);
}

std::vector<SpeedChange> find_speed_fixes(const std::vector<Cell>& cells, const FitOptions& options) {
  std::vector<SpeedChange> out;
  for (const Cell& cell : cells)
    if (auto fix = speed_fix(cell, options)) out.push_back(std::move(*fix));
  return out;
}

std::vector<RewriteRequest> find_rewrite_debt(const std::vector<Cell>& cells, const FitOptions& options) {
  std::vector<RewriteRequest> out;
  for (const Cell& cell : cells) {
    const json* voice = repairable_voice(cell);
    if (!voice) continue;
    double visual = cell.visual_length();
    double speech = speech_length(*voice, options);
    // Calls the same speed_fix as find_speed_fixes, which keeps the two lists from naming the same
    // cell.
    if (in_band(speech, visual) || speed_fix(cell, options)) continue;
    RewriteRequest r;
    r.clip_id = occupant_id(*voice);
    r.text = trimmed_text(*voice);
    if (const json* v = fields::get(*voice, "voice"); v && !v->is_null()) r.voice = fields::text(v);
    r.speed = clamp_speed(occupant_speed(*voice));
    r.visual_seconds = round3(visual);
    r.speech_seconds = round3(speech);
    r.target_speech_seconds = round3(visual / (1 + options.tail));
    // In-band speech was skipped above, so testing the lower edge is enough to tell too short from
    // too long.
    r.mode = speech < visual / (1 + MAX_TAIL) ? "expand" : "shrink";
    out.push_back(std::move(r));
  }
  return out;
}

double seeded_voice_speed(const std::string& project_key, const std::string& clip_id) {
  std::string digest = base::sha256_hex(project_key + ":" + clip_id);
  // Eight hex digits are 4 bytes and fit 32 bits. Dividing by the largest such value makes both
  // ends reachable: 00000000 gives 0.9 and ffffffff gives 1.1.
  uint32_t u = static_cast<uint32_t>(std::stoul(digest.substr(0, 8), nullptr, 16));
  double unit = static_cast<double>(u) / 4294967295.0;
  return base::round_half_even(MIN_VOICE_SPEED + (MAX_VOICE_SPEED - MIN_VOICE_SPEED) * unit, 2);
}

}  // namespace server::timing
