#pragma once
// Checks and repairs that work beside fit_cells on the same cells: voice
// played over black (coverage gaps, and fixes that hold the last frame before
// the gap), voices that outrun their picture (violations, advisory only), and
// for locked cells, whose picture cannot be resized, a voice speed inside the
// voice band or else a request to rewrite the text. Pure; seconds rounded to
// 3 decimals, speeds to 2, half-even on the exact double.
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "server/timing/narration_fit.h"

namespace server::timing {

// A voice clip whose played length outruns its cell's picture.
struct ContractViolation {
  std::string voice_id;
  std::vector<std::string> visual_ids;
  double voice_seconds = 0.0;
  double visual_seconds = 0.0;
  double overrun_seconds = 0.0;
  std::string reason;
  static const base::record::RecordTable& table();
  bool operator==(const ContractViolation&) const = default;
};

// A stretch where a voice plays and no visual of its cell covers it.
struct CoverageGap {
  std::string voice_id;
  double gap_start = 0.0;
  double gap_end = 0.0;
  double uncovered_seconds = 0.0;
  std::vector<std::string> visual_ids;
  std::string reason;
  static const base::record::RecordTable& table();
  bool operator==(const CoverageGap&) const = default;
};

// A voice speed that lands a locked cell's speech inside its tail band.
struct SpeedChange {
  std::string clip_id;
  double current_speed = 0.0;
  double proposed_speed = 0.0;
  double speech_seconds = 0.0;           // at the current speed
  double proposed_speech_seconds = 0.0;  // at the proposed speed
  static const base::record::RecordTable& table();
  bool operator==(const SpeedChange&) const = default;
};

// A locked cell whose speech no band speed can fit: its text must change.
struct RewriteRequest {
  std::string clip_id;
  std::string text;  // trimmed
  std::optional<std::string> voice;
  double speed = 1.0;  // clamped
  double visual_seconds = 0.0;
  double speech_seconds = 0.0;
  double target_speech_seconds = 0.0;  // fills the picture with the tail
  std::string mode;                    // "expand" or "shrink"
  static const base::record::RecordTable& table();
  bool operator==(const RewriteRequest&) const = default;
};

// Uncovered stretches of every voice clip, in cell order, then voice order;
// stretches shorter than one frame are noise and left out.
std::vector<CoverageGap> find_coverage_gaps(const std::vector<Cell>& cells);

// Visual changes that close the coverage gaps by holding the last frame of
// the visual on screen at the cut (never moving it); no fix where the voice
// starts before its visuals or the visual before the gap is fixed.
std::vector<CellChange> propose_coverage_fixes(const std::vector<Cell>& cells, double tail = DEFAULT_TAIL);

// Voices whose played length exceeds their cell's visual length by a frame or more.
std::vector<ContractViolation> find_violations(const std::vector<Cell>& cells);

// The band speed (0.9..1.1, 2 decimals) that would make `speech_seconds` at
// `speed` last `target_seconds`; nullopt when either length is not above 0.
// A clamped result may be only a partial fix.
std::optional<double> speed_to_fill(double speech_seconds, std::optional<double> speed, double target_seconds);

// For every locked cell whose voice is out of band: a band speed that puts it in.
std::vector<SpeedChange> find_speed_fixes(const std::vector<Cell>& cells, const FitOptions& options = {});

// For every locked cell out of band without a speed fix: a rewrite request.
// Uses options.tail for the target.
std::vector<RewriteRequest> find_rewrite_debt(const std::vector<Cell>& cells, const FitOptions& options = {});

// A speed in the voice band fixed by the project and the clip: SHA-256 of
// "<project_key>:<clip_id>", its first 4 bytes over 2^32 - 1, scaled into
// 0.9..1.1 and rounded to 2 decimals.
double seeded_voice_speed(const std::string& project_key, const std::string& clip_id);

}  // namespace server::timing
