#include "server/timing_alignment.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/record.h"
#include "domain/timeline/positions.h"
#include "domain/timeline/transitions.h"
#include "server/projects.h"
#include "server/store_errors.h"
#include "server/models/allowed_values.h"
#include "server/timing/narration_fit.h"

namespace server::projects {

using nlohmann::json;
namespace timeline = domain::timeline;
namespace {

using models::AnySceneModel;
using models::EffectAnchorModel;
using models::EffectClipModel;

// Positions are compared and written at the timeline's 3 decimals.
bool same_position(double a, double b) { return base::round3(a) == base::round3(b); }

double played_length(const EffectClipModel& clip) {
  double length = clip.duration - std::max(0.0, clip.trim_in) - std::max(0.0, clip.trim_out);
  return std::max(0.0, length);
}

// The visual lane's own clips, as the narration fit tells them: a panel's
// picture, never the decoration stacked on it.
bool is_lane_clip(const EffectClipModel& clip) { return server::timing::is_visual_effect(base::dump(clip)); }

// A clip's start is only the cached result of its anchor, so a move sets both.
void move_clip(EffectClipModel& clip, double target, EffectAnchorModel anchor) {
  clip.start = base::round3(target);
  anchor.offset = base::round3(anchor.offset);
  clip.anchor = std::move(anchor);
}

EffectAnchorModel timeline_anchor(double at) {
  EffectAnchorModel anchor;
  anchor.kind = "timeline";
  anchor.offset = at;
  return anchor;
}

EffectAnchorModel scene_anchor(const std::string& scene_id, double offset) {
  EffectAnchorModel anchor;
  anchor.kind = "scene";
  anchor.scene_id = scene_id;
  anchor.offset = offset;
  return anchor;
}

// The fields every known scene type shares; nullptr for a raw scene.
models::SceneBaseModel* scene_base(AnySceneModel& scene) {
  return std::visit(
      [](auto& s) -> models::SceneBaseModel* {
        if constexpr (std::is_base_of_v<models::SceneBaseModel, std::decay_t<decltype(s)>>) return &s;
        return nullptr;
      },
      scene);
}

json stored_form(const std::vector<AnySceneModel>& scenes) {
  json out = json::array();
  for (const auto& scene : scenes) out.push_back(_scene_to_dict(scene));
  return out;
}

// The scenes as a save takes them. A save cannot carry a scene of a type
// this engine does not know, and leaving it out would delete it, so such a
// project is refused rather than saved without it.
std::vector<models::SceneModel> savable_scenes(const std::vector<AnySceneModel>& scenes) {
  std::vector<models::SceneModel> out;
  out.reserve(scenes.size());
  for (const auto& scene : scenes) {
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, models::RawSceneModel>)
            throw InvalidInputError("Scene '" + s.id + "' has the unknown type '" + s.type +
                                    "' and cannot be saved by this operation");
          else
            out.emplace_back(s);
        },
        scene);
  }
  return out;
}

ProjectData save(const std::string& project_id, const std::vector<AnySceneModel>* scenes,
                 std::vector<EffectClipModel>* clips) {
  models::UpdateProjectRequest request;
  if (scenes) request.scenes = savable_scenes(*scenes);
  if (clips) request.effects_tracks = std::move(*clips);
  return update_project(project_id, request);
}

// One demo scene or full-frame clip of the base visual lane.
struct Occupant {
  bool is_scene = false;
  size_t index = 0;  // into the scenes or the clips
  std::string id;
  double start = 0.0;
  double length = 0.0;
  bool locked = false;
  double end() const { return start + length; }
};

struct Window {
  std::string scene_id;
  double start = 0.0;
  double length = 0.0;
  bool contains(double t) const {
    double s = base::round3(start), e = base::round3(start + length), at = base::round3(t);
    return s <= at && at < e;
  }
};

std::vector<Occupant> lane_occupants(const std::vector<AnySceneModel>& scenes, const json& stored,
                                     const std::vector<EffectClipModel>& clips) {
  auto starts = timeline::compute_scene_starts(stored);
  std::vector<Occupant> out;
  for (size_t i = 0; i < scenes.size(); ++i) {
    const auto* demo = std::get_if<models::DemoSceneModel>(&scenes[i]);
    if (!demo) continue;
    auto start = starts.find(demo->id);
    if (start == starts.end()) continue;
    out.push_back({true, i, demo->id, start->second, timeline::scene_duration(stored[i]), demo->locked.value_or(false)});
  }
  for (size_t j = 0; j < clips.size(); ++j) {
    if (!is_lane_clip(clips[j])) continue;
    out.push_back({false, j, clips[j].id, clips[j].start, played_length(clips[j]), clips[j].locked.value_or(false)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Occupant& a, const Occupant& b) { return a.start < b.start; });
  return out;
}

// The first demo scene follows a leading clip at a fixed position (the scene
// fold knows nothing of clips); a later one behind a gap loses its authored
// start so that it touches the scene before it. Returns whether a scene moved.
bool close_scene_gaps(const std::vector<Occupant>& occupants, std::vector<AnySceneModel>& scenes, json& stored) {
  bool changed = false;
  bool first_demo = true;
  for (size_t k = 0; k < occupants.size(); ++k) {
    const auto& o = occupants[k];
    if (!o.is_scene) continue;
    bool is_first = first_demo;
    first_demo = false;
    if (o.locked) continue;
    auto* fields = scene_base(scenes[o.index]);
    if (is_first) {
      if (k == 0) continue;
      double target = base::round3(occupants[0].end());
      if (same_position(o.start, target)) continue;
      fields->start = target;
      stored[o.index]["start"] = target;
      changed = true;
      continue;
    }
    auto gaps = timeline::resolved_gaps(stored);
    auto gap = gaps.find(o.id);
    if (gap == gaps.end() || gap->second <= 0.001 || !fields->start) continue;
    fields->start.reset();
    stored[o.index].erase("start");
    changed = true;
  }
  return changed;
}

// Where a clip that starts in open space goes: its nearer neighbour's edge,
// the left one on a tie or when nothing follows.
double snap_target(const std::vector<Occupant>& occupants, size_t k) {
  const auto& o = occupants[k];
  double left_end = occupants[k - 1].end();
  if (k + 1 == occupants.size()) return left_end;
  double right_start = occupants[k + 1].start;
  double to_left = std::abs(base::round3(o.start) - base::round3(left_end));
  double to_right = std::abs(base::round3(right_start) - base::round3(o.end()));
  return base::round3(to_left) <= base::round3(to_right) ? left_end : right_start - o.length;
}

// The demo scene whose window start is nearest to `target`, the first on a tie.
const Window* nearest_window(const std::vector<Window>& windows, double target) {
  const Window* best = nullptr;
  double best_distance = 0.0;
  for (const auto& w : windows) {
    double distance = base::round3(std::abs(w.start - target));
    if (!best || distance < best_distance) {
      best = &w;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace

ProjectData align_speech_end_to_end(const std::string& project_id) {
  auto project = load_project(project_id);
  auto clips = project.effects_tracks;
  std::vector<size_t> order;
  for (size_t i = 0; i < clips.size(); ++i)
    if (models::is_speech_kind(clips[i].kind)) order.push_back(i);
  if (order.size() < 2) return project;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return clips[a].start < clips[b].start; });

  bool moved = false;
  std::optional<double> cursor;
  for (size_t i : order) {
    auto& clip = clips[i];
    if (cursor && !same_position(clip.start, *cursor)) {
      move_clip(clip, *cursor, timeline_anchor(*cursor));
      moved = true;
    }
    cursor = base::round3(clip.start + played_length(clip));
  }
  if (!moved) return project;
  return save(project_id, nullptr, &clips);
}

ProjectData align_visual_lane(const std::string& project_id) {
  auto project = load_project(project_id);
  auto scenes = project.scenes;
  auto clips = project.effects_tracks;
  json stored = stored_form(scenes);
  auto occupants = lane_occupants(scenes, stored, clips);
  if (occupants.size() < 2) return project;

  bool scenes_changed = close_scene_gaps(occupants, scenes, stored);

  // Windows from the starts the scene pass left.
  auto starts = timeline::compute_scene_starts(stored);
  std::vector<Window> windows;
  for (auto& o : occupants) {
    if (!o.is_scene) continue;
    o.start = starts.at(o.id);
  }
  for (size_t i = 0; i < scenes.size(); ++i) {
    if (!std::holds_alternative<models::DemoSceneModel>(scenes[i])) continue;
    auto start = starts.find(models::scene_id(scenes[i]));
    if (start != starts.end())
      windows.push_back({start->first, start->second, timeline::scene_duration(stored[i])});
  }

  bool clips_changed = false;
  for (size_t k = 1; k < occupants.size(); ++k) {
    auto& o = occupants[k];
    if (o.is_scene || o.locked) continue;
    auto& clip = clips[o.index];
    auto inside = std::find_if(windows.begin(), windows.end(), [&](const Window& w) { return w.contains(o.start); });
    if (inside != windows.end()) {
      if (same_position(o.start, inside->start)) continue;
      move_clip(clip, inside->start, scene_anchor(inside->scene_id, 0.0));
    } else {
      double target = snap_target(occupants, k);
      if (same_position(o.start, target)) continue;
      const Window* anchor_to = nearest_window(windows, target);
      move_clip(clip, target,
                anchor_to ? scene_anchor(anchor_to->scene_id, target - anchor_to->start) : timeline_anchor(target));
    }
    o.start = clip.start;
    clips_changed = true;
  }

  if (!scenes_changed && !clips_changed) return project;
  return save(project_id, scenes_changed ? &scenes : nullptr, &clips);
}

ProjectData normalize_project_media_timing(const std::string& project_id) {
  auto project = load_project(project_id);
  auto scenes = project.scenes;
  bool changed = false;
  {
    auto db = db_conn();
    for (auto& scene : scenes) {
      auto* card = std::get_if<models::MediaCardSceneModel>(&scene);
      if (!card) continue;
      auto measured = _media_card_duration(db, _scene_to_dict(scene), project_id);
      if (!measured || *measured <= 0.0) continue;
      double duration = base::round_half_even(*measured, 3);
      if (card->duration == duration && card->duration_source == "actual") continue;
      card->duration = duration;
      card->duration_source = "actual";
      changed = true;
    }
  }
  if (!changed) return project;
  return save(project_id, &scenes, nullptr);
}

}  // namespace server::projects
