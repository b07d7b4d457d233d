#pragma once
// How long a narration takes once synthesised. The avatar engine measures its
// takes and publishes one coefficient per voice, seconds per speakable
// character; this is the one place that applies it. Pure: no I/O, no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace server::models {
struct CalibrationEntry;
}

namespace server::timing {

// Seconds per speakable character for a voice without a usable calibration.
inline constexpr double DEFAULT_SECONDS_PER_CHAR = 0.0912;
// Silence synthesis puts between two sentences of one clip.
inline constexpr double SENTENCE_PAUSE_SECONDS = 0.12;
inline constexpr double MIN_SPEED = 0.7;
inline constexpr double MAX_SPEED = 1.3;

// One voice's duration model.
struct VoiceTiming {
  double seconds_per_char = DEFAULT_SECONDS_PER_CHAR;
  int64_t sample_count = 0;

  bool is_calibrated() const { return sample_count > 0; }

  // The timing of `voice` (trimmed, lower-cased) from calibration entries in
  // feed order: the first entry whose voice_id equals it or is a prefix of it
  // decides (stored names may carry a label after the id). That entry without
  // a rate above 0, no match, or no voice give the default timing.
  static VoiceTiming for_voice(const std::optional<std::string>& voice,
                               const std::vector<models::CalibrationEntry>& entries);
  // The same over plain objects with the keys voice_id, seconds_per_char and
  // char_sample_count (a missing key reads as absent). Anything but a list
  // is no entries.
  static VoiceTiming for_voice(const std::optional<std::string>& voice, const nlohmann::json& entries);

  bool operator==(const VoiceTiming&) const = default;
};

// `speed` (absent: 1.0) clamped into MIN_SPEED..MAX_SPEED, rounded to 2
// decimals half-even on the exact double (1.125 -> 1.12).
double clamp_speed(std::optional<double> speed);

// Seconds of one sentence: rate x speakable characters / clamped speed, where
// rate is the timing's seconds_per_char, or the default when not above 0.
double estimate_utterance_seconds(std::string_view text, const VoiceTiming& timing = {},
                                  std::optional<double> speed = 1.0);

// Seconds of a clip already cut into the sentences synthesis will receive:
// the spoken sentences (those with a speakable character) plus one pause
// between each two of them.
double estimate_clip_seconds(const std::vector<std::string>& sentences, const VoiceTiming& timing = {},
                             std::optional<double> speed = 1.0);

// Seconds of a clip's whole text, cut as synthesis cuts it. Never fails.
double estimate_speech_seconds(std::string_view text, const VoiceTiming& timing = {},
                               std::optional<double> speed = 1.0);

}  // namespace server::timing
