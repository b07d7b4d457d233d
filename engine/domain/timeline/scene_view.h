#pragma once
// The timeline fields of stored scenes, read once per computation: the folds
// below walk the list several times, and a project save runs them often.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <nlohmann/json_fwd.hpp>

#include "domain/timeline/transitions.h"

namespace domain::timeline::detail {

struct SceneView {
  const nlohmann::json* scene = nullptr;
  std::string id;
  bool segment = true;
  std::string_view segment_type;  // a static name
  double duration = 0.0;          // after trims, at least 0
  const nlohmann::json* start = nullptr;           // authored start, unread
  std::optional<std::string> transition_in;        // when set
  std::optional<std::string> transition_out;       // when set
};

// One view per scene, in list order (a non-array reads as no scenes).
std::vector<SceneView> read_scenes(const nlohmann::json& scenes);

// The segment type of a stored "type" value, as a static name.
std::string_view segment_type_of(const nlohmann::json* type);
// The same of a type's text: a segment type stays itself, a blank or a card
// plays as a screen.
std::string_view segment_type_of(std::string_view type);

// True when a stored "type" value names a chapter marker.
bool is_marker_type(const nlohmann::json* type);

// The crossfade fold over the segment views (see boundary_transitions).
std::vector<Transition> fold_boundaries(const std::vector<SceneView>& views, double base_duration);

// compute_scene_starts over views already read.
std::unordered_map<std::string, double> starts_of(const std::vector<SceneView>& views, double base_duration);

}  // namespace domain::timeline::detail
