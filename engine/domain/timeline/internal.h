#pragma once
// Helpers of the timeline package that only its own files, its tests and the
// render side's adapters use; the public functions are in the other headers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <nlohmann/json_fwd.hpp>

#include "domain/timeline/positions.h"

namespace domain::timeline::detail {

// The margin a crossfade keeps inside each neighbour.
inline constexpr double _CLAMP_GAP = 0.05;

// The named xfade transitions of the installed ffmpeg, in its order.
const std::vector<std::string_view>& xfade_transitions();

// The frozen legacy fold of "gap_before" values into starts; kept unchanged so
// that migrated projects keep their positions.
SceneTimes _legacy_compute_scene_starts(const nlohmann::json& scenes,
                                        double base_duration = DEFAULT_TRANSITION_DURATION);

// The timeline fields of a scene as a mapping: "id", "type", "duration",
// "transition_out", "transition_in", "trim_in", "trim_out", "start", each left
// out when absent. The type is `stored_type` when given, else the scene's
// "type", else its "kind": render records pass the type of the stored scene
// they came from, so the render lays out the same timeline as the editor.
nlohmann::json _scene_timeline_dict(const nlohmann::json& scene,
                                    const std::optional<std::string>& stored_type = std::nullopt);

// One transition string per boundary from per-segment `transition_out` and
// `transition_in` lists; nullopt when `outs` has fewer than two entries.
std::optional<std::vector<std::optional<std::string>>> _boundary_overrides(
    const std::vector<std::optional<std::string>>& outs,
    const std::vector<std::optional<std::string>>& ins);

// Item id to start: every audio track's "start_at", then every effect clip's
// "start" unless an audio track has the id. Rounded to 3 decimals.
SceneTimes _base_layer_starts(const nlohmann::json& audio_tracks, const nlohmann::json& effects);

// Aspect buckets in order of preference on a tie.
const std::vector<std::pair<std::string, double>>& _ASPECT_RATIOS();

}  // namespace domain::timeline::detail
