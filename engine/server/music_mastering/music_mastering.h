#pragma once
// Mastering to a delivery loudness target: the target table, the resolution of
// a settings object into four numbers, and the one ffmpeg audio chain that
// masters music tracks and the final mix of every render alike.
#include <map>
#include <string>
#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"

namespace server::music_mastering {

// A settings value that is present but cannot be read as a number.
Q_ERROR(MasteringSettingsError, base::Error);

struct LoudnessTarget {
  double loudness_i = 0.0;  // integrated loudness, LUFS
  double true_peak = 0.0;   // dBTP
  double lra = 0.0;         // loudness range, LU
};

// "social", "standalone", "narration" and "cinematic" with their loudness,
// true peak and loudness range.
const std::map<std::string, LoudnessTarget, std::less<>>& DELIVERY_LOUDNESS_TARGETS();

// Four numbers that drive the mastering chain.
struct ResolvedMasteringSettings {
  double loudness_i = -18.0;
  double true_peak = -3.0;
  double lra = 11.0;
  double stereo_width = 1.15;
  bool operator==(const ResolvedMasteringSettings&) const = default;
};

// Resolves {"target", "loudness_i", "true_peak", "lra", "stereo_width"}: an
// explicit value wins, then the target's row (an unknown or absent target has
// none), then -18.0 / -3.0 / 11.0, and 1.15 for the width. Null counts as
// absent; numbers and numeric texts are read as reals. Throws
// MasteringSettingsError for a present value that is not a number.
ResolvedMasteringSettings _resolve_mastering_settings(const nlohmann::json& settings);

// The audio chain without input or output labels: three compressed bands
// (below 200 Hz, 200 Hz to 4 kHz, above 4 kHz) mixed back unnormalised,
// widened, loudness-normalised, limited at 0.98 and made stereo. Never fails.
std::string _mastering_filter_graph(const ResolvedMasteringSettings& settings);

}  // namespace server::music_mastering
