#pragma once
// The narration-fit contract: a continuous visual lane with an almost
// continuous voice lane riding on it; every voice clip is covered by picture
// for its whole length plus a short tail. A timeline is cut into cells (one
// voice occupant, or voice clips that start together, plus the visuals
// beneath), and fit_cells proposes the clip edits that make each cell hold.
// Pure: occupants are stored scene and effect-clip mappings (JSON objects).
// Seconds are rounded to 3 decimals half-even on the exact double, without
// the timeline math's 1e-9 nudge.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record.h"
#include "domain/timeline/positions.h"
#include "server/timing/speech_estimate.h"
#include "server/models/allowed_values.h"

namespace server::timing {

// Shortest length of a card-like visual (an effect clip of a visual kind).
inline constexpr double CARD_FLOOR_SECONDS = 4.0;
// Shortest length of a demo, screen or capture visual, and of every other scene.
inline constexpr double DEMO_FLOOR_SECONDS = 6.0;
// The tail band: a locked cell's speech should end between these fractions
// before the end of its picture.
inline constexpr double MIN_TAIL = 0.05;
inline constexpr double MAX_TAIL = 0.1;
// A cell lasts its longest speech x (1 + DEFAULT_TAIL).
inline constexpr double DEFAULT_TAIL = 0.075;
// Speeds a voice may be given to fit a locked cell.
inline constexpr double MIN_VOICE_SPEED = 0.9;
inline constexpr double MAX_VOICE_SPEED = 1.1;
// One frame at 30 fps: the smallest growth, gap or overrun acted upon.
inline constexpr double MIN_HOLD_SECONDS = 1.0 / 30.0;
inline const std::vector<std::string> VISUAL_EFFECT_KINDS = {"hyperframes", "composition"};
inline const std::vector<std::string>& VOICE_EFFECT_KINDS = models::SPEECH_CLIP_KINDS;

// A voice name (absent allowed) to its timing, or nullopt for "not known".
using TimingResolver = std::function<std::optional<VoiceTiming>(const std::optional<std::string>& voice)>;

// One voice occupant (or voice clips starting together) and the visuals
// beneath it, in lane order. Occupants are copies of the caller's mappings.
struct Cell {
  std::vector<base::JsonValue> voices;
  std::vector<base::JsonValue> visuals;

  // The voice with the longest played length (the first on ties), or nullptr.
  const nlohmann::json* voice() const;
  // Earliest visual start; without visuals the earliest voice start; else 0.
  double start() const;
  // Sum (not union) of the visuals' played lengths.
  double visual_length() const;
  // Wall-clock spans with picture, sorted, spans within 0.01 s merged.
  std::vector<std::pair<double, double>> covered_spans() const;
};

// One proposed edit of one clip, as a preview shows it.
struct CellChange {
  std::string clip_id;
  std::string lane;  // "visual" or "voice"
  double current_start = 0.0;
  double current_duration = 0.0;
  double proposed_start = 0.0;
  double proposed_duration = 0.0;
  // Seconds at the end of the proposed length during which the last frame
  // is held (growth is always a held frame, never a longer render).
  double tail_hold_seconds = 0.0;
  std::string reason;
  static const base::record::RecordTable& table();
  bool operator==(const CellChange&) const = default;
};

// The named arguments of fit_cells and the repairs.
struct FitOptions {
  double tail = DEFAULT_TAIL;
  TimingResolver timing_for_voice;           // empty: every clip uses the fallback
  std::optional<VoiceTiming> default_timing;  // the fallback; absent: VoiceTiming{}
};

// Occupant readings shared with the repairs.
// duration - trim_in - trim_out (absent 0, negative trims 0), never below 0.
double played_length(const nlohmann::json& occupant);
// The start field as a number; absent, null or unreadable count as 0.
double occupant_start(const nlohmann::json& occupant);
// duration_anchor is "fixed": the visual keeps its length (it may move).
bool is_fixed(const nlohmann::json& occupant);
// The id as text.
std::string occupant_id(const nlohmann::json& occupant);
// The speed field as a number; nullopt when absent or unreadable.
std::optional<double> occupant_speed(const nlohmann::json& occupant);

// The effect clip belongs to the visual lane: kind "hyperframes" or
// "composition" and, with a lane value, lane "visual"; without one, on the
// base track ("0" or none) at z_index 0 or below. Decoration stacked above a
// panel's own visual is not part of the lane, whatever its kind.
bool is_visual_effect(const nlohmann::json& clip);

// 6.0 for demo, screen and capture types; 4.0 for hyperframes and composition
// effect clips; 6.0 for everything else.
double floor_for(const nlohmann::json& occupant);

// Scene id to resolved start (the timeline math's crossfade-aware starts);
// when that fails, a running sum of played lengths from 0.
domain::timeline::SceneTimes _resolve_starts(const nlohmann::json& scenes);

// The cells of a timeline in voice-lane order. Voices starting within 0.01 s
// of a group's first share a cell; a voice clip "<stem>-voiceover" or
// "<stem>-pip" binds the visual "<stem>" to its cell; any other visual goes
// to the last cell starting at or before it (the first cell when none).
std::vector<Cell> build_cells(const nlohmann::json& scenes, const nlohmann::json& effects);

// The material edits that make every cell satisfy the contract: visuals laid
// end to end over each cell's target length, voices anchored at the cell's
// start. Mutates nothing.
std::vector<CellChange> fit_cells(const std::vector<Cell>& cells, const FitOptions& options = {});

// A voice clip's speech length: its played length when measured
// (duration_source "actual"), else the estimate of its text.
double speech_length(const nlohmann::json& voice, const FitOptions& options);

namespace detail {
// {x:.1f} of the half-even rounding of x, as reasons print numbers.
std::string one_decimal(double x);
double round3(double x);
}  // namespace detail

}  // namespace server::timing
