/*
 * Lays scenes out on the assembled timeline and derives starts, gaps, total length and fade
 * windows from that one layout. Scenes are read into views, fold_boundaries gives one crossfade
 * per pair of neighbouring segments, and resolve_scene_positions walks the views with a running
 * end. Chapter markers take no time and borrow the position of the next segment. The legacy fold
 * and its migration turn old gap values into stored starts, and the remaining functions prepare
 * transition fields for saving or rendering.
 */
#include "domain/timeline/positions.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "domain/timeline/fields.h"
#include "domain/timeline/internal.h"
#include "domain/timeline/scene_view.h"

namespace domain::timeline {

using nlohmann::json;

namespace {

using detail::SceneView;

const json& as_list(const json& scenes) { return fields::list(scenes); }

std::string scene_id(const json& scene) { return fields::text(fields::get(scene, "id")); }

// Result of one layout pass, keyed by scene id. The ids must be unique, since a repeated one
// overwrites the earlier entry. A touching position is where a segment would start with no blank
// space before it.
struct Positions {
  SceneTimes starts;
  SceneTimes touching;
  std::optional<double> last_start;  // rounded start of the last segment
  double last_duration = 0.0;
};

// `with_touching` also fills the touching map, which only the gaps need.
Positions resolve_scene_positions(const std::vector<SceneView>& views, double base_duration,
                                  bool with_touching) {
  Positions out;
  out.starts.reserve(views.size());
  if (with_touching) out.touching.reserve(views.size());
  // Entry k - 1 is the crossfade into segment k, so k must count segments and skip markers, as
  // fold_boundaries does.
  std::vector<Transition> crossfades = detail::fold_boundaries(views, base_duration);
  double end = 0.0;
  size_t k = 0;
  // Markers seen since the last segment, waiting for the next start. The pointers refer to ids
  // inside views, which must not change during the walk.
  std::vector<const std::string*> pending_markers;
  for (const auto& v : views) {
    if (!v.segment) {
      pending_markers.push_back(&v.id);
      continue;
    }
    std::optional<double> authored = fields::optional_number(v.start, "scene start");
    double touching = 0.0, start = 0.0;
    if (k == 0) {
      start = authored ? std::max(0.0, *authored) : 0.0;
    } else {
      // With a 5 s scene from 0 and a 0.5 s crossfade, touching is 4.5. An authored start of 6 is
      // kept and leaves a 1.5 s gap; an authored 3 is raised to 4.5.
      touching = std::max(0.0, end - crossfades[k - 1].seconds);
      // An authored start earlier than touching would need a longer crossfade
      // than the clamp allows, so it is raised rather than honoured.
      start = authored ? std::max(touching, *authored) : touching;
    }
    // The running end builds on the unrounded start, so rounding to 3 decimals does not add up
    // from scene to scene.
    end = start + v.duration;
    double start_r = base::round3(start), touching_r = base::round3(touching);
    out.starts[v.id] = start_r;
    if (with_touching) out.touching[v.id] = touching_r;
    // A marker takes no time, so no blank space lies before it: its touching
    // position is its own start.
    for (const std::string* marker : pending_markers) {
      out.starts[*marker] = start_r;
      if (with_touching) out.touching[*marker] = start_r;
    }
    pending_markers.clear();
    out.last_start = start_r;
    out.last_duration = v.duration;
    ++k;
  }
  // Markers after the last segment sit at the end of the video, or at 0 when there are no
  // segments.
  double end_r = base::round3(end);
  for (const std::string* marker : pending_markers) {
    out.starts[*marker] = end_r;
    if (with_touching) out.touching[*marker] = end_r;
  }
  return out;
}

Positions resolve_scene_positions(const json& scenes, double base_duration, bool with_touching) {
  return resolve_scene_positions(detail::read_scenes(scenes), base_duration, with_touching);
}

// Needs positions resolved with the touching map filled; without it each gap would come out as the
// full start. Touching scenes give exactly 0, because both sides were rounded from the same value.
// The first segment touches at 0, so its gap equals its start.
SceneTimes gaps_of(Positions& p) {
  SceneTimes gaps;
  gaps.reserve(p.starts.size());
  for (const auto& [id, start] : p.starts) gaps[id] = std::max(0.0, start - p.touching[id]);
  return gaps;
}

}  // namespace

SceneTimes detail::starts_of(const std::vector<SceneView>& views, double base_duration) {
  return resolve_scene_positions(views, base_duration, false).starts;
}

std::vector<Transition> boundary_transitions(const json& scenes, double base_duration) {
  return detail::fold_boundaries(detail::read_scenes(scenes), base_duration);
}

SceneTimes compute_scene_starts(const json& scenes, double base_duration) {
  return resolve_scene_positions(scenes, base_duration, false).starts;
}

SceneTimes resolved_gaps(const json& scenes, double base_duration) {
  Positions p = resolve_scene_positions(scenes, base_duration, true);
  return gaps_of(p);
}

double timeline_duration(const json& scenes, double base_duration) {
  Positions p = resolve_scene_positions(scenes, base_duration, false);
  if (!p.last_start) return 0.0;
  // Adds to the rounded start, so the length agrees with the start that compute_scene_starts
  // reports for the last segment.
  return base::round3(*p.last_start + p.last_duration);
}

// Here base_duration goes to the parsing of the fade settings and does not move the scenes. A
// window is never longer than its scene.
std::vector<EdgeWindow> edge_fade_windows(const json& scenes, double base_duration) {
  std::vector<EdgeWindow> out;
  std::vector<SceneView> views = detail::read_scenes(scenes);
  std::vector<const SceneView*> segments;
  for (const auto& v : views)
    if (v.segment) segments.push_back(&v);
  if (segments.empty()) return out;
  // Positions use the default crossfade length, as the assembler does.
  Positions p = resolve_scene_positions(views, DEFAULT_TRANSITION_DURATION, true);
  SceneTimes gaps = gaps_of(p);

  // An unset field, an unparsed one or a length of 0 means no fade, so no window is added.
  auto fade = [&](const SceneView& v, const char* key) -> std::optional<Transition> {
    auto t = parse_transition_override(fields::text_if_set(fields::get(*v.scene, key)), base_duration);
    if (!t || t->seconds <= 0.0) return std::nullopt;
    return t;
  };
  auto fade_in = [&](const SceneView& v, const char* key) {
    if (auto t = fade(v, key)) {
      double d = std::min(t->seconds, v.duration);
      out.push_back({base::round3(p.starts[v.id]), "in", base::round3(d), t->name});
    }
  };
  auto fade_out = [&](const SceneView& v, const char* key) {
    if (auto t = fade(v, key)) {
      double d = std::min(t->seconds, v.duration);
      // Placed so that the fade finishes with the scene: a 4 s scene starting at 6 with a 0.5 s
      // fade gives a window at 9.5.
      out.push_back({base::round3(p.starts[v.id] + v.duration - d), "out", base::round3(d), t->name});
    }
  };

  fade_in(*segments.front(), "transition_in");
  fade_out(*segments.back(), "transition_out");
  for (size_t i = 1; i < segments.size(); ++i) {
    // A gap gets up to two windows, one closing the scene before it and one opening the scene
    // after it. Segments that touch or overlap are skipped, so their gap fades have no effect.
    if (gaps[segments[i]->id] <= 0.0) continue;
    fade_out(*segments[i - 1], "gap_fade_out");
    fade_in(*segments[i], "gap_fade_in");
  }
  return out;
}

// Works on neighbouring segments, ignoring markers between them. When both sides of a boundary
// were edited, or neither was, the fields stay as they are.
bool resolve_boundary_transition_conflicts(json& scenes, const json& previous_scenes) {
  if (!scenes.is_array()) return false;
  std::vector<json*> segments;
  for (auto& scene : scenes)
    if (is_segment_scene(scene)) segments.push_back(&scene);
  auto previous = [&](const json& scene) { return fields::get(previous_scenes, scene_id(scene)); };

  bool changed = false;
  for (size_t i = 1; i < segments.size(); ++i) {
    json& before = *segments[i - 1];
    json& after = *segments[i];
    const json* in = fields::get(after, "transition_in");
    if (!fields::truthy(in)) continue;
    const json* before_prev = previous(before);
    const json* after_prev = previous(after);
    const json* out = fields::get(before, "transition_out");
    // A scene with no saved counterpart counts as edited on its side. A new predecessor can
    // therefore clear the stored transition_in after it, while a new successor keeps its own.
    bool out_changed = !before_prev || !fields::same(fields::get(*before_prev, "transition_out"),
                                                     out ? *out : json());
    bool in_changed = !after_prev || !fields::same(fields::get(*after_prev, "transition_in"), *in);
    if (out_changed && !in_changed) {
      after["transition_in"] = nullptr;
      changed = true;
    }
  }
  return changed;
}

// Ignores any authored "start" and positions scenes from "gap_before" alone; an unreadable or
// negative gap counts as 0.
SceneTimes detail::_legacy_compute_scene_starts(const json& scenes, double base_duration) {
  SceneTimes starts;
  // Frozen: this fold keeps the legacy rules even when the current fold changes.
  std::vector<Transition> crossfades = boundary_transitions(scenes, base_duration);
  double end = 0.0;
  size_t k = 0;
  std::vector<std::string> pending_markers;
  for (const auto& scene : as_list(scenes)) {
    std::string id = scene_id(scene);
    if (!is_segment_scene(scene)) {
      pending_markers.push_back(std::move(id));
      continue;
    }
    double gap = std::max(0.0, fields::lenient(fields::get(scene, "gap_before")));
    double duration = scene_duration(scene);
    double start = 0.0;
    if (k == 0) {
      start = gap;
      end = start + duration;
    } else {
      double x = crossfades[k - 1].seconds;
      // The gap is added before the overlap is taken off: after a 5 s scene, a 1 s gap and a 0.5 s
      // crossfade start the next scene at 5.5. If that scene lasts 4 s, the end becomes 9.5.
      end += gap;
      start = std::max(0.0, end - x);
      end += duration - x;
    }
    double start_r = base::round3(start);
    starts[id] = start_r;
    for (auto& marker : pending_markers) starts[marker] = start_r;
    pending_markers.clear();
    ++k;
  }
  for (auto& marker : pending_markers) starts[marker] = base::round3(end);
  return starts;
}

bool migrate_legacy_scene_positions(json& scenes, double base_duration) {
  if (!scenes.is_array()) return false;
  // A null "start" counts as missing, but a null "gap_before" counts as present. Once a start is
  // written the scene no longer qualifies, so a second run changes nothing.
  auto needs = [](const json& scene) {
    const json* start = fields::get(scene, "start");
    return is_segment_scene(scene) && (!start || start->is_null()) && fields::get(scene, "gap_before");
  };
  if (std::none_of(scenes.begin(), scenes.end(), needs)) return false;
  // The fold covers the whole list, because a scene's position depends on those before it, even if
  // few scenes need a start.
  SceneTimes legacy = detail::_legacy_compute_scene_starts(scenes, base_duration);
  bool changed = false;
  for (auto& scene : scenes) {
    if (!needs(scene)) continue;
    scene["start"] = legacy[scene_id(scene)];
    changed = true;
  }
  return changed;
}

json detail::_scene_timeline_dict(const json& scene, const std::optional<std::string>& stored_type) {
  json out = json::object();
  // Null fields are dropped as if absent; likewise a null "type" falls through to "kind".
  auto copy = [&](const char* key) {
    const json* v = fields::get(scene, key);
    if (v && !v->is_null()) out[key] = *v;
  };
  copy("id");
  if (stored_type) {
    out["type"] = *stored_type;
  } else if (const json* t = fields::get(scene, "type"); t && !t->is_null()) {
    out["type"] = *t;
  } else if (const json* kind = fields::get(scene, "kind"); kind && !kind->is_null()) {
    out["type"] = *kind;
  }
  for (const char* key : {"duration", "transition_out", "transition_in", "trim_in", "trim_out", "start"})
    copy(key);
  return out;
}

std::optional<std::vector<std::optional<std::string>>> detail::_boundary_overrides(
    const std::vector<std::optional<std::string>>& outs,
    const std::vector<std::optional<std::string>>& ins) {
  if (outs.size() < 2) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  out.reserve(outs.size() - 1);
  for (size_t b = 0; b + 1 < outs.size(); ++b) {
    // Boundary b joins segments b and b + 1, so it pairs outs[b] with ins[b + 1]; three segments
    // give two entries. A shorter ins list counts as unset for the boundaries it does not reach.
    std::optional<std::string> in = b + 1 < ins.size() ? ins[b + 1] : std::nullopt;
    out.push_back(boundary_override_values(outs[b], in));
  }
  return out;
}

}  // namespace domain::timeline
