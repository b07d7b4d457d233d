#pragma once
// Melody and note tools: recordings and stems to note tracks, the reference
// melody to a note track, a rendered instrument, the guide of a
// melody-conditioned take, or the lead over a generated backing track.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/music/music_jobs.h"

namespace api::music {

// "low-to-mid register" (highest pitch below 60), "mid-to-high register"
// (lowest 60 or above), else "mid register"; "" without pitched notes.
std::string _melody_pitch_range_descriptor(const nlohmann::json& notes);

// The melody 3 dB down and the backing 6 dB down, summed for the longer of
// the two and loudness-normalised to -18 LUFS / -3 dBTP / LRA 11, stereo.
// Throws domain::rendering::CommandFailed.
void _mix_melody_and_backing(const std::filesystem::path& melody, const std::filesystem::path& backing,
                             const std::filesystem::path& destination);

// The two jobs of the music worker; progress and cancels go through `jobs`.
void _run_melody_generation(server::music::music_jobs::MusicJobs& jobs, const std::string& track_id);
void _run_melody_backing_generation(server::music::music_jobs::MusicJobs& jobs, const std::string& track_id,
                                    const std::string& instrument);

}  // namespace api::music
