#pragma once
// The melody guide: detected notes as clean sine tones, given to
// melody-conditioned generation instead of the voice recording, so the model
// follows the notes and not the timbre of a voice.
#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace server::music::melody_guide {

inline constexpr int DEFAULT_SAMPLE_RATE = 32000;
inline constexpr double ATTACK_SECONDS = 0.02;
inline constexpr double RELEASE_SECONDS = 0.08;

// Writes the notes ([{pitch, start, duration, velocity}]) as a mono 16-bit
// WAV of `duration` seconds at `output` (parent made), peak at 0.9 of full
// scale; overlapping notes sum before that scaling. nullopt, writing
// nothing, for no notes or a duration of 0 or less. Throws
// std::runtime_error when the file cannot be written.
std::optional<std::filesystem::path> synthesize_guide_track(const nlohmann::json& notes, double duration,
                                                            const std::filesystem::path& output,
                                                            int sample_rate = DEFAULT_SAMPLE_RATE);

}  // namespace server::music::melody_guide
