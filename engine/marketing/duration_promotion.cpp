/*
 * Takes the lengths of rendered media files and carries them into a project's scenes and effect
 * clips. The project is loaded and turned into JSON lists, the lists are changed in memory, and
 * the difference from the loaded lists, member by member and keyed by id, is laid onto the project
 * as it is stored at write time. Scene lengths are settled before clip lengths, and the layout
 * comes after both, because clip positions are worked out from the scenes. The starts and ends
 * noted before any change are what the later steps restore.
 */
#include "marketing/duration_promotion.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/numbers.h"
#include "base/record.h"
#include "base/text.h"
#include "base/time_text.h"
#include "marketing/assembly.h"
#include "marketing/duration_promotion_testing.h"
#include "marketing/effects_composite.h"
#include "domain/rendering/artifact_refs.h"
#include "domain/rendering/media_probe.h"
#include "domain/timeline/anchors.h"
#include "domain/timeline/positions.h"
#include "domain/timeline/transitions.h"
#include "server/models/render_profiles.h"
#include "server/projects.h"
#include "server/timing/text_policy.h"
#include "server/timing_residuals.h"

namespace marketing {
namespace {

namespace tl = domain::timeline;
namespace projects = server::projects;
using nlohmann::json;

// The members a promotion may write; an edit of anything else saved while it
// measured is never touched.
constexpr const char* PROMOTED_MEMBERS[] = {"duration", "duration_source", "transition_in",
                                            "speech_fingerprint", "start", "locked"};
// Growth in seconds up to this size counts as floating-point noise, not as a longer scene.
constexpr double EPSILON = 0.000001;

// The hook lives in a function-local static and is handed out by reference, so the test setter and
// the promotion share one slot. It is empty until a test fills it, hence the check before the
// call.
std::function<void()>& before_write() {
  static std::function<void()> hook;
  return hook;
}

// The fallback covers a missing member and one that is not a string; a stored empty string is
// returned as it is.
std::string text_of(const json& object, const char* key, const std::string& fallback = "") {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Integers are widened to double, so a stored 3 compares equal to a measured 3.0.
std::optional<double> number_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Only a JSON true counts; a missing member, a number or the text "true" gives false.
bool truthy(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// An id that is not a string is keyed by its JSON text, so 7 and "7" give the same key. An item
// without an id gets the empty key.
std::string id_of(const json& item) {
  auto it = item.find("id");
  if (it == item.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// These are the kinds `measure_clip` can measure. A clip without a kind is read as "composition"
// and so is left out of the promotion.
bool is_narrated(const std::string& kind) {
  return kind == "voiceover" || kind == "hyperframes" || kind == "talking_head_pip";
}

// The files `measure_clip` probes first for a clip, when it names one.
std::optional<fs::path> clip_media(const json& clip, const fs::path& work) {
  const std::string kind = text_of(clip, "kind", "composition");
  const std::string id = id_of(clip);
  if (kind == "voiceover") return work / "voiceovers" / id / "audio.wav";
  if (kind == "talking_head_pip") return work / id / "segment.mp4";
  return std::nullopt;
}

// Where the media lie depends on the kind: a voiceover has its own audio file, a talking head its
// rendered segment, and a hyperframes clip the render its composition resolves to. nullopt means
// no length is known, and the caller then keeps the stored duration.
std::optional<double> measure_clip(const json& clip, const fs::path& work) {
  const std::string kind = text_of(clip, "kind", "composition");
  const std::string id = id_of(clip);
  if (kind == "voiceover") return _probe_segment_duration(work / "voiceovers" / id / "audio.wav");
  if (kind == "talking_head_pip") {
    if (auto own = _probe_segment_duration(work / id / "segment.mp4")) return own;
    // The "pip_" folder is tried only when the clip's own folder gave no length.
    return _probe_segment_duration(work / ("pip_" + id) / "segment.mp4");
  }
  if (kind == "hyperframes") {
    const std::string composition = text_of(clip, "composition");
    if (composition.empty()) return std::nullopt;
    const auto lookups = default_effect_lookups();
    if (!lookups.resolve_hyperframes_render) return std::nullopt;
    // A lookup that throws counts as unmeasured, so one unresolved composition does not stop the
    // promotion of the other items.
    try {
      if (auto render = lookups.resolve_hyperframes_render(composition)) return _probe_segment_duration(*render);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// id -> {member: new value} for every promoted member that differs from
// `before`; a member the promotion removed maps to a discarded value.
using MemberChanges = std::map<std::string, std::map<std::string, json>>;

// Compares the lists by id, not by position. An item found only in `after` has nothing to compare
// with and is skipped. A scene "s1" going from 4.0 to 4.3 seconds with nothing else changed gives
// {"s1": {"duration": 4.3}}.
MemberChanges member_changes(const json& before, const json& after) {
  std::map<std::string, const json*> old_by_id;
  for (const auto& item : before) old_by_id[id_of(item)] = &item;
  MemberChanges changes;
  for (const auto& item : after) {
    const std::string id = id_of(item);
    auto old = old_by_id.find(id);
    if (old == old_by_id.end()) continue;
    for (const char* member : PROMOTED_MEMBERS) {
      const json now = item.contains(member) ? item[member] : json(json::value_t::discarded);
      const json was = old->second->contains(member) ? (*old->second)[member] : json(json::value_t::discarded);
      // A discarded value marks an absent member, so absence is settled first and the values are
      // compared only when both exist.
      if (now.is_discarded() && was.is_discarded()) continue;
      if (now.is_discarded() || was.is_discarded() || now != was) changes[id][member] = now;
    }
  }
  return changes;
}

// Walks the target items, so one deleted since the load is not brought back, and items without
// changes keep every member as stored.
void lay_onto(json& items, const MemberChanges& changes) {
  for (auto& item : items) {
    auto it = changes.find(id_of(item));
    if (it == changes.end()) continue;
    for (const auto& [member, value] : it->second) {
      if (value.is_discarded()) item.erase(member);
      else item[member] = value;
    }
  }
}

// Both lists start as empty arrays, so a project without either member is handled as having no
// items.
struct Documents {
  json scenes = json::array();
  json clips = json::array();
};

Documents documents_of(const server::models::ProjectData& project) {
  const json doc = base::dump(project, true);
  Documents out;
  if (auto it = doc.find("scenes"); it != doc.end() && it->is_array()) out.scenes = *it;
  if (auto it = doc.find("effects_tracks"); it != doc.end() && it->is_array()) out.clips = *it;
  return out;
}

// Lengthens the incoming crossfade of every grown end-anchored scene so its
// end stays where it was; gives whether any scene changed.
bool keep_scene_ends(json& scenes, const std::map<std::string, double>& noted_ends) {
  bool changed = false;
  for (auto& scene : scenes) {
    if (text_of(scene, "duration_anchor", "start") != "end") continue;
    const std::string id = id_of(scene);
    auto end = noted_ends.find(id);
    if (end == noted_ends.end()) continue;
    // The start the scene needs for its old end: an end noted at 10.0 and a new length of 4.5 give
    // 5.5.
    const double target = end->second - tl::scene_duration(scene);
    // Computed afresh for every scene, since a crossfade lengthened in an earlier pass moves the
    // scenes after it.
    const auto starts = tl::compute_scene_starts(scenes);
    auto current = starts.find(id);
    // The position is counted among segment scenes only, to match the boundary list, where entry
    // `index - 1` is the transition into this scene.
    int index = -1;
    int counted = 0;
    for (const auto& other : scenes) {
      if (!tl::is_segment_scene(other)) continue;
      if (id_of(other) == id) index = counted;
      ++counted;
    }
    // The first segment scene has no incoming transition to lengthen, and a start before zero
    // cannot be reached, so such scenes are left to move their end.
    if (current == starts.end() || target < 0 || index <= 0) continue;
    // With a current start of 6.0 and a target of 5.5 the increase is 0.5, so a crossfade of 0.5
    // seconds becomes 1.0 and the scene begins that much earlier.
    const double increase = current->second - target;
    if (increase <= EPSILON) continue;  // not grown (or shrunk): nothing to keep
    const auto transitions = tl::boundary_transitions(scenes);
    if (static_cast<size_t>(index - 1) >= transitions.size()) continue;
    const auto& before = transitions[static_cast<size_t>(index - 1)];
    const json remembered = scene.contains("transition_in") ? scene["transition_in"] : json(json::value_t::discarded);
    scene["transition_in"] = before.name + ":" + base::float_repr(base::round_half_even(before.seconds + increase, 3));
    // The timeline is asked again whether the longer crossfade really gave the wanted start. If it
    // misses by more than a millisecond, the old transition is put back, or erased when there was
    // none. Rounding to three decimals stays within that tolerance.
    const auto again = tl::compute_scene_starts(scenes);
    auto moved = again.find(id);
    if (moved == again.end() || std::fabs(moved->second - target) > 0.001) {
      if (remembered.is_discarded()) scene.erase("transition_in");
      else scene["transition_in"] = remembered;
    } else {
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// The tolerance is one frame plus a millisecond, because a picture made of whole frames can differ
// that much from the stored length. A stored length that is not positive, or a segment that cannot
// be measured, gives false, and the caller then uses the probed length.
bool _drawn_at_length(double stored, const fs::path& segment) {
  if (!(stored > 0.0)) return false;
  try {
    return std::abs(stored - _assembled_seconds(segment)) < 1.0 / server::models::RENDER_FPS + 0.001;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<double> _probe_segment_duration(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  try {
    const double seconds = domain::rendering::_duration(file);
    if (!std::isfinite(seconds)) return std::nullopt;
    // 1.01 seconds becomes 10.1 tenths, then 10, and so 1.0; 0.04 seconds rounds to 0 and is
    // raised to 0.1, so no item gets a zero length.
    const double tenths = base::round_half_even(seconds * 10.0, 0);
    return std::max(0.1, tenths / 10.0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void _record_timing_residual(const std::string& project_id, const json& clip,
                             const std::optional<std::string>& project_voice, std::optional<double> estimated,
                             std::optional<double> measured) noexcept {
  try {
    const std::string text = text_of(clip, "text");
    if (base::trim(text).empty() || !estimated || !measured || *estimated <= 0) return;
    std::string render_id = base::utc_compact();
    // The run id is the compact time without its closing "Z".
    if (!render_id.empty() && render_id.back() == 'Z') render_id.pop_back();
    std::optional<std::string> voice = project_voice;
    // A voice set on the clip itself wins over the project's.
    if (auto v = clip.find("voice"); v != clip.end() && v->is_string()) voice = v->get<std::string>();
    server::record_residual(project_id, render_id, id_of(clip), text_of(clip, "kind", "talking_head_pip"), voice,
                            server::timing::count_speakable_words(text), number_of(clip, "speed"), *estimated,
                            *measured);
  } catch (...) {
  }
}

void _write_measurements(const fs::path& work, const json& scenes, const json& clips) {
  domain::rendering::write_actual_duration_snapshot(work, scenes, clips);
}

// Runs in a fixed order: note the old positions, probe the media, update scenes, update clips, lay
// out and pin the clips, then write. The scene and clip filters limit which lengths are promoted,
// while the layout works on the full lists.
void _promote_rendered_durations(const std::string& project_id, const fs::path& project_dir,
                                 const std::optional<std::string>& scene_id,
                                 const std::optional<std::string>& effect_id,
                                 const std::optional<std::set<std::string>>& effect_ids, bool preserve_choreography,
                                 const std::optional<fs::path>& work_dir,
                                 const std::optional<domain::rendering::RenderContext>& context) {
  const fs::path work = work_dir       ? *work_dir
                        : context      ? context->work_dir()
                                       : domain::rendering::RenderContext::for_project(project_dir).work_dir();
  std::error_code ec;
  if (!fs::is_directory(work, ec)) return;

  const auto project = projects::load_project(project_id);
  // `loaded` stays unchanged to the end as the baseline for the differences; the work is done on
  // the two copies.
  const auto loaded = documents_of(project);
  json scenes = loaded.scenes;
  json clips = loaded.clips;
  const auto& voice = project.voice;

  // The ends must be taken before any duration changes, since `keep_scene_ends` later restores
  // them.
  std::map<std::string, double> noted_ends;
  const auto starts_before = tl::compute_scene_starts(scenes);
  for (const auto& scene : scenes) {
    if (!tl::is_segment_scene(scene)) continue;
    auto start = starts_before.find(id_of(scene));
    noted_ends[id_of(scene)] = (start == starts_before.end() ? 0.0 : start->second) + tl::scene_duration(scene);
  }

  // Every item is probed once either way; side by side, the probes cost
  // about one.
  std::vector<fs::path> media;
  for (const auto& scene : scenes) {
    if (scene_id && id_of(scene) != *scene_id) continue;
    if (text_of(scene, "type") != "media_card") media.push_back(work / id_of(scene) / "segment.mp4");
  }
  for (const auto& clip : clips) {
    const std::string id = id_of(clip);
    // These are the same filters as in the clip loop below. A hyperframes clip and a talking
    // head's "pip_" folder are not listed here and are probed when the loop reaches them.
    if (!is_narrated(text_of(clip, "kind", "composition")) || (effect_id && id != *effect_id) ||
        (effect_ids && !effect_ids->count(id)))
      continue;
    if (auto file = clip_media(clip, work)) media.push_back(*file);
  }
  domain::rendering::probe_ahead(domain::rendering::DURATION_PROBE(), media);

  bool changed = false;
  for (auto& scene : scenes) {
    if (scene_id && id_of(scene) != *scene_id) continue;
    if (text_of(scene, "type") == "media_card") continue;
    const fs::path segment = work / id_of(scene) / "segment.mp4";
    auto measured = _probe_segment_duration(segment);
    // A scene with a "fixed" anchor keeps its length whatever its media measure, and so does one
    // without a readable segment.
    if (!measured || text_of(scene, "duration_anchor", "start") == "fixed") continue;
    // A segment drawn at its stored length, to the frame, played that length
    // (the timeline's): measured to the tenth, a title card of 1.01 s moved
    // every later scene, and what was placed on them, by a hundredth.
    if (const auto stored = number_of(scene, "duration"); stored && _drawn_at_length(*stored, segment))
      measured = *stored;
    // An equal length still counts as a change while its source is not "actual", because the
    // source must record that the length was measured.
    if (number_of(scene, "duration") != measured || text_of(scene, "duration_source") != "actual") {
      scene["duration"] = *measured;
      scene["duration_source"] = "actual";
      changed = true;
    }
  }

  struct Noted {
    double start = 0.0;
    double end = 0.0;
    bool measured = false;
  };
  std::map<std::string, Noted> noted_clips;
  for (auto& clip : clips) {
    const std::string kind = text_of(clip, "kind", "composition");
    const std::string id = id_of(clip);
    if (!is_narrated(kind)) continue;
    if (effect_id && id != *effect_id) continue;
    if (effect_ids && !effect_ids->count(id)) continue;
    // Positions are noted for every selected clip, measured or not, so that the layout passes
    // cannot leave an unmeasured one somewhere else.
    auto& noted = noted_clips[id];
    noted.start = number_of(clip, "start").value_or(0.0);
    noted.end = noted.start + tl::scene_duration(clip);
    auto measured = measure_clip(clip, work);
    if (!measured || text_of(clip, "duration_anchor", "start") == "fixed") continue;
    const double hold = number_of(clip, "tail_hold_seconds").value_or(0.0);
    // The hold is added after the probe's rounding, so it keeps its own precision: 3.2 measured
    // and 0.25 held give 3.45.
    if (hold > 0) measured = base::round_half_even(*measured + hold, 3);
    noted.measured = true;
    // Must run before the duration is overwritten, since the stored value is the estimate. Once
    // the source is "actual" the stored value is a measurement, and no residual is taken.
    if (text_of(clip, "duration_source") != "actual")
      _record_timing_residual(project_id, clip, voice, number_of(clip, "duration"), measured);
    if (number_of(clip, "duration") != measured || text_of(clip, "duration_source") != "actual") {
      clip["duration"] = *measured;
      clip["duration_source"] = "actual";
      changed = true;
    }
    if (kind != "hyperframes") {
      const std::string fingerprint = projects::pip_speech_fingerprint(clip, voice);
      if (text_of(clip, "speech_fingerprint") != fingerprint) {
        clip["speech_fingerprint"] = fingerprint;
        changed = true;
      }
    }
  }

  const json markers = projects::markers_json(projects::load_capture_markers(project_id, scenes));
  if (!preserve_choreography) {
    for (auto& clip : clips) {
      auto noted = noted_clips.find(id_of(clip));
      // Measured clips are unlocked only for the layout passes; the loop below locks them again.
      if (noted != noted_clips.end() && noted->second.measured && truthy(clip, "locked")) clip["locked"] = false;
    }
    // The effects are laid out around the new lengths first. Then the crossfades may move scenes,
    // so a second pass places the effects on the final scene positions.
    if (changed && tl::layout_effects(scenes, clips, markers)) changed = true;
    if (keep_scene_ends(scenes, noted_ends)) changed = true;
    if (changed) tl::layout_effects(scenes, clips, markers);
    for (auto& clip : clips) {
      auto noted = noted_clips.find(id_of(clip));
      if (noted == noted_clips.end()) continue;
      // Overrides where the layout put the clip. A start-anchored clip returns to its noted start.
      // An end-anchored one from 5.0 to 8.0 that now lasts 3.4 starts at 4.6, unless that would
      // fall before zero, in which case the noted start is used.
      double target = noted->second.start;
      if (text_of(clip, "duration_anchor", "start") == "end") {
        target = noted->second.end - tl::scene_duration(clip);
        if (target < 0) target = noted->second.start;
      }
      if (number_of(clip, "start") != target) {
        clip["start"] = target;
        changed = true;
      }
      if (noted->second.measured && !truthy(clip, "locked")) {
        clip["locked"] = true;
        changed = true;
      }
    }
  }

  // Written before the early return, so the snapshot is refreshed even when the project needs no
  // write.
  _write_measurements(work, scenes, clips);
  if (!changed) return;
  if (before_write()) before_write()();
  const auto scene_changes = member_changes(loaded.scenes, scenes);
  const auto clip_changes = member_changes(loaded.clips, clips);
  // The callback works on the project as passed to it, not on the one loaded above, and its
  // request names only the two lists.
  projects::update_project(project_id, [&](const server::models::ProjectData& stored) {
    auto now = documents_of(stored);
    lay_onto(now.scenes, scene_changes);
    lay_onto(now.clips, clip_changes);
    return base::validate<server::models::UpdateProjectRequest>(
        json{{"scenes", now.scenes}, {"effects_tracks", now.clips}});
  });
}

namespace testing {
// Replaces the previous hook; an empty function removes it.
void set_promotion_before_write(std::function<void()> hook) { before_write() = std::move(hook); }
}  // namespace testing

}  // namespace marketing
