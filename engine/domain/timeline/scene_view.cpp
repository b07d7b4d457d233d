/*
 * Reduces stored scenes to the views that the position code works on, then folds those views into
 * one transition per boundary. read_scenes decides which scenes are segments, their type for the
 * crossfade rules and their length after trimming. fold_boundaries uses these results in list
 * order and passes over markers, so the segments on either side of a marker are still joined.
 */
#include "domain/timeline/scene_view.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "domain/timeline/fields.h"
#include "domain/timeline/scene_types.h"

namespace domain::timeline::detail {

using nlohmann::json;

std::string_view segment_type_of(const json* type) {
  if (!type || !type->is_string()) return scene_types::SCREEN;
  return segment_type_of(std::string_view(type->get_ref<const std::string&>()));
}

// Returns a view of one of the constants, not of the argument, so the result outlives the text
// passed in. Unlisted types count as screen.
std::string_view segment_type_of(std::string_view t) {
  using namespace scene_types;
  for (std::string_view own : {TALKING_HEAD, OUTRO, DEMO, CLIP_SEGMENT, CUSTOM})
    if (t == own) return own;
  if (t == MEDIA_CARD) return CLIP_SEGMENT;
  return SCREEN;
}

bool is_marker_type(const json* type) {
  return type && type->is_string() && type->get_ref<const std::string&>() == scene_types::CHAPTER_MARKER;
}

// The views keep pointers into the JSON, so scenes must outlive them and stay unmodified while
// they are used.
std::vector<SceneView> read_scenes(const json& scenes) {
  std::vector<SceneView> views;
  const json& list = fields::list(scenes);
  views.reserve(list.size());
  for (const auto& scene : list) {
    SceneView v;
    v.scene = &scene;
    const json *id = nullptr, *type = nullptr, *duration = nullptr, *trim_in = nullptr, *trim_out = nullptr;
    // One pass over the keys instead of a lookup per field.
    if (scene.is_object()) {
      for (auto it = scene.begin(); it != scene.end(); ++it) {
        const std::string& key = it.key();
        if (key == "id") id = &*it;
        else if (key == "type") type = &*it;
        else if (key == "duration") duration = &*it;
        else if (key == "trim_in") trim_in = &*it;
        else if (key == "trim_out") trim_out = &*it;
        else if (key == "start") v.start = &*it;
        else if (key == "transition_in") v.transition_in = fields::text_if_set(&*it);
        else if (key == "transition_out") v.transition_out = fields::text_if_set(&*it);
      }
    }
    v.id = fields::text(id);
    v.segment = !is_marker_type(type);
    v.segment_type = segment_type_of(type);
    if (v.segment) {
      double length = std::max(0.0, fields::lenient(duration));
      // A 10 s scene trimmed by 2 and 1 lasts 7. Negative trims count as 0, and trims longer than
      // the scene leave 0.
      v.duration = std::max(0.0, length - std::max(0.0, fields::lenient(trim_in)) -
                                     std::max(0.0, fields::lenient(trim_out)));
    }
    views.push_back(std::move(v));
  }
  return views;
}

std::vector<Transition> fold_boundaries(const std::vector<SceneView>& views, double base_duration) {
  std::vector<Transition> out;
  const SceneView* previous = nullptr;
  // Length of the joined segments so far, with overlaps taken off but without authored gaps.
  double running = 0.0;
  for (const auto& v : views) {
    if (!v.segment) continue;
    if (!previous) {
      previous = &v;
      running = v.duration;
      continue;
    }
    Transition t = transition_for(previous->segment_type, v.segment_type, base_duration,
                                  boundary_override_values(previous->transition_out, v.transition_in));
    // A cut joins without overlap and skips the clamp, whose floor would
    // otherwise turn it into a short crossfade.
    t.seconds = t.seconds <= 0.0 ? 0.0 : clamp_crossfade(t.seconds, running, v.duration);
    // Two scenes of 5 s and 4 s with a 0.5 s crossfade make 8.5, which is the length the next
    // boundary is clamped against.
    running += v.duration - t.seconds;
    out.push_back(std::move(t));
    previous = &v;
  }
  return out;
}

}  // namespace domain::timeline::detail
