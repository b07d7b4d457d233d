#pragma once
// Reference songs: the stems, key, tempo, genre, mood and melody notes a
// track learns from an uploaded song, and the stems of a song brought into
// the track's lanes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace api::music {

namespace fs = std::filesystem;

// Mean volume (dB) at or below which a separated vocals stem is silent.
inline constexpr double VOCALS_SILENCE_THRESHOLD_DB = -45.0;

// The stem names a preview or an import can report.
const std::vector<std::string>& REFERENCE_STEM_NAMES();

// Analyses the audio file for the track (vocals isolated when separation
// finds audible ones), stores the result and the track fields it sets on
// the track as read again, and returns the analysis. Throws HttpError 500
// with the analysis runner's message, 404 for a missing track.
nlohmann::json _analyze_reference_audio(const std::string& track_id, const fs::path& audio);

// Whether ffmpeg's volumedetect finds a mean volume strictly above
// `threshold` dB; also true when ffmpeg cannot start or reports none.
bool _has_audible_signal(const fs::path& path, double threshold = VOCALS_SILENCE_THRESHOLD_DB);

// The files summed at full level, as long as the longest, into `destination`
// (parent made). Throws domain::rendering::CommandFailed.
void _mix_stem_files(const std::vector<fs::path>& paths, const fs::path& destination);

}  // namespace api::music
