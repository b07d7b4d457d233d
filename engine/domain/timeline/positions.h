#pragma once
// Where each scene lands on the assembled video. Segments are joined with
// crossfades that overlap their neighbours, so a start is not the sum of the
// earlier durations. Pure functions over stored scene mappings (JSON arrays of
// objects); the ones that change their input change it in place and say so.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <nlohmann/json_fwd.hpp>

#include "domain/timeline/transitions.h"

namespace domain::timeline {

// Scene id (as text) to seconds.
using SceneTimes = std::unordered_map<std::string, double>;

// A fade to or from black inside a scene's own footage, in timeline seconds.
struct EdgeWindow {
  double time = 0.0;
  std::string direction;  // "in" or "out"
  double length = 0.0;
  std::string name;
  bool operator==(const EdgeWindow&) const = default;
};

// One (xfade name, clamped seconds) per boundary between consecutive segment
// scenes; 0 seconds for a cut. Throws ValueError on an unreadable length.
std::vector<Transition> boundary_transitions(const nlohmann::json& scenes,
                                             double base_duration = DEFAULT_TRANSITION_DURATION);

// Resolved start of every scene, chapter markers included, rounded to 3
// decimals. Throws ValueError when an authored start is not a number.
SceneTimes compute_scene_starts(const nlohmann::json& scenes,
                                double base_duration = DEFAULT_TRANSITION_DURATION);

// Blank seconds before every scene: resolved start minus touching position.
SceneTimes resolved_gaps(const nlohmann::json& scenes,
                         double base_duration = DEFAULT_TRANSITION_DURATION);

// Assembled length: the last segment's start plus its duration; 0 without one.
double timeline_duration(const nlohmann::json& scenes,
                         double base_duration = DEFAULT_TRANSITION_DURATION);

// Fades from and to black at the outer edges and beside real internal gaps:
// the first-segment window, the last-segment window, then gap windows.
std::vector<EdgeWindow> edge_fade_windows(const nlohmann::json& scenes,
                                          double base_duration = DEFAULT_TRANSITION_DURATION);

// On a save, clears the `transition_in` of a scene whose predecessor's
// `transition_out` was just edited while its own stayed as stored, so the
// editor's choice is not shadowed. `previous_scenes` maps scene id to the
// mapping as last saved. Returns whether anything changed.
bool resolve_boundary_transition_conflicts(nlohmann::json& scenes,
                                           const nlohmann::json& previous_scenes);

// Gives every segment scene that has a legacy "gap_before" and no "start" the
// start it had under the legacy fold. Returns whether anything changed.
bool migrate_legacy_scene_positions(nlohmann::json& scenes,
                                    double base_duration = DEFAULT_TRANSITION_DURATION);

}  // namespace domain::timeline
