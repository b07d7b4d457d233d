#pragma once
// The last audio pass of a render: the final mix mastered to a delivery
// loudness target, lossless FLAC at 24000 Hz, the video copied untouched.
#include <filesystem>

#include "server/music_mastering/music_mastering.h"

namespace domain::rendering {

// The sample rate of the mastered master's FLAC audio.
inline constexpr int FINAL_MASTERING_SAMPLE_RATE = 24000;

// Writes the mastered copy of `source` (its picture, if any, copied; a sound
// alone is mastered too) to `dest` and returns true; its audio
// meets the settings' loudness within 0.5 LU and their true-peak ceiling as
// ebur128 measures them on `dest`. When the
// source has no audio, or ffmpeg fails or writes nothing, `dest` becomes a
// plain stream copy and the result is false, so the caller never records an
// unmastered file as mastered. Only a failure to start ffmpeg or ffprobe
// throws (base::ProcessError).
bool _apply_final_mastering(const std::filesystem::path& source, const std::filesystem::path& dest,
                            const server::music_mastering::ResolvedMasteringSettings& settings);

}  // namespace domain::rendering
