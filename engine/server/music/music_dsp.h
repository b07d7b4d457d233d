#pragma once
// The mixdown of a composition's stem lanes: per-lane filter texts (level,
// equaliser, equal-power pan), the one ffmpeg graph that trims, shapes,
// places and sums every lane and normalises the sum, and the retiming of the
// finished mix by the track's warp markers.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace server::music {

namespace fs = std::filesystem;

// "volume=-18.000dB" for the lane's static level (volume_db, -18 when null);
// with volume_automation and a positive duration, a per-frame expression
// moving linearly in dB from start_db to end_db over `duration` seconds.
std::string _volume_filter(const nlohmann::json& stem, double duration);

// One "equalizer" filter per band whose gain reaches 0.01 dB, joined by ",";
// empty text when none does.
std::string _eq_filter_chain(const nlohmann::json& bands);

// The equal-power balance of `pan` (clamped to -1..1) as a "pan=stereo" filter.
std::string _pan_filter(double pan);

// The soloed lanes when any lane is soloed, else all of `lanes`.
std::vector<nlohmann::json> _apply_solo(const std::vector<nlohmann::json>& lanes);

// The lanes a mix takes: those whose file exists in the library and that are
// not muted, after the solo rule.
std::vector<nlohmann::json> mix_lanes(const nlohmann::json& track);

// The mixdown graph of `lanes` (input i is lane i) for `track`'s stored
// loudness and true peak. Throws MusicError Refused "{field} must be a number"
// for a stored value that is not one.
std::string mix_filter_graph(const nlohmann::json& track, const std::vector<nlohmann::json>& lanes);

// Writes the mix of the track's lanes to `destination` (folder made) and
// retimes it by the warp markers. Throws MusicError Refused "No rendered stem
// files to mix" when no lane qualifies, the command's failure when ffmpeg
// fails, and the environment lookup's failure of the warp tool.
void _mix_stems(const nlohmann::json& track, const fs::path& destination);

// Retimes the mix in place through its ".warp.wav" sibling when the track's
// markers warp anything and the tool is there; a failed retiming keeps the
// mix as it was.
void _apply_track_warp(const nlohmann::json& track, const fs::path& mix_path);

// The number of lanes with an existing library file, muted or not.
int rendered_stem_count(const nlohmann::json& track);

}  // namespace server::music
