/*
 * Works out where effects, audio tracks and track-following scenes start on a timeline, reading
 * and writing the caller's JSON. layout_effects drives the effect side: beat and demo durations
 * are refreshed from linked effects, missing anchors are derived from those beats, then scene
 * starts are computed and each unlocked effect's anchor is resolved against them. That order
 * matters, since the later steps read what the earlier ones wrote. derive_scene_anchor_starts and
 * preview_audio_alignment are separate entry points for scenes and audio tracks. Resolved times
 * are in seconds and pass through base::round3, so stored and computed values can be compared.
 */
#include "domain/timeline/anchors.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/text.h"
#include "domain/timeline/fields.h"
#include "domain/timeline/internal.h"
#include "domain/timeline/scene_types.h"

namespace domain::timeline {

using nlohmann::json;

namespace {

using EffectIndex = std::unordered_map<std::string, const json*>;

std::string id_of(const json& item) { return fields::text(fields::get(item, "id")); }

bool has_type(const json& scene, std::string_view type) {
  const json* t = fields::get(scene, "type");
  return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

bool text_is(const json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Demo scenes whose beat durations follow their effects.
bool syncs_beats(const json& scene) {
  if (!has_type(scene, scene_types::DEMO) || fields::truthy(fields::get(scene, "locked"))) return false;
  const json* beats = fields::get(scene, "beats");
  return beats && beats->is_array() && !beats->empty();
}

// The effects that some beat names, by id (the last of a repeated id wins).
EffectIndex index_beat_effects(const json& scenes, const json& effects) {
  EffectIndex index;
  for (const auto& scene : fields::list(scenes)) {
    if (!syncs_beats(scene)) continue;
    for (const auto& beat : *fields::get(scene, "beats")) {
      const json* ids = fields::get(beat, "effect_ids");
      if (ids && ids->is_array())
        for (const auto& id : *ids) index.try_emplace(fields::text(&id), nullptr);
    }
  }
  if (index.empty()) return index;
  for (const auto& effect : fields::list(effects))
    if (auto it = index.find(id_of(effect)); it != index.end()) it->second = &effect;
  // Ids that matched no effect are dropped, so a caller may dereference what it finds without a
  // null check. The pointers lead into the effects array and hold only while it is not resized or
  // replaced.
  std::erase_if(index, [](const auto& entry) { return entry.second == nullptr; });
  return index;
}

// The effects a beat lists, in the beat's order, skipping unknown ids; none
// for an "unlinked" beat.
std::vector<const json*> beat_linked_effects(const json& beat, const EffectIndex& effects) {
  std::vector<const json*> out;
  if (text_is(fields::get(beat, "link_mode"), "unlinked")) return out;
  const json* ids = fields::get(beat, "effect_ids");
  if (!ids || !ids->is_array()) return out;
  for (const auto& id : *ids)
    if (auto it = effects.find(fields::text(&id)); it != effects.end()) out.push_back(it->second);
  return out;
}

double beat_duration(const json& beat) {
  return fields::number_or(fields::get(beat, "duration"), 0.0, "beat duration");
}

double anchor_offset(const json& anchor) {
  return fields::number_or(fields::get(anchor, "offset"), 0.0, "anchor offset");
}

// An anchor with no kind is a plain timeline position, so an offset of 4.0 alone means 4.0 seconds
// from zero.
std::string anchor_kind(const json* kind) { return fields::text_if_set(kind).value_or("timeline"); }

// Seconds of a capture marker, when the markers hold that scene and marker.
std::optional<double> marker_seconds(const json& markers, const std::string& scene_id,
                                     const json* marker) {
  // A missing marker name, scene or marker entry gives nullopt, which both resolvers turn into
  // 0.0, placing the item at the scene start plus its offset.
  if (!marker || marker->is_null()) return std::nullopt;
  const json* scene_markers = fields::get(markers, scene_id);
  if (!scene_markers) return std::nullopt;
  const json* seconds = fields::get(*scene_markers, fields::text(marker));
  if (!seconds) return std::nullopt;
  return fields::number_or(seconds, 0.0, "capture marker");
}

std::optional<double> lookup(const SceneTimes& times, const std::string& id) {
  auto it = times.find(id);
  if (it == times.end()) return std::nullopt;
  return it->second;
}

bool contains_cta(const std::string& id) { return base::ascii_lower(id).find("cta") != std::string::npos; }

const json* outro_scene(const json& scenes) {
  for (const auto& scene : scenes) {
    // Scene order decides, not the kind of match: an early media card labelled "outro" is chosen
    // over a later scene of the outro type. The result points into the caller's array.
    if (text_is(fields::get(scene, "id"), "tessarine_outro") || has_type(scene, scene_types::OUTRO) ||
        (has_type(scene, scene_types::MEDIA_CARD) && text_is(fields::get(scene, "label"), "outro")))
      return &scene;
  }
  return nullptr;
}

}  // namespace

// Builds the table from id to start in which audio_track anchors are looked up. Effects are in it
// too, so such an anchor may name another effect.
SceneTimes detail::_base_layer_starts(const json& audio_tracks, const json& effects) {
  SceneTimes starts;
  starts.reserve(fields::list(audio_tracks).size() + fields::list(effects).size());
  // Effects first, then tracks over them: an audio track wins an id clash.
  if (effects.is_array())
    for (const auto& effect : effects)
      starts[id_of(effect)] =
          base::round3(fields::number_or(fields::get(effect, "start"), 0.0, "effect start"));
  if (audio_tracks.is_array())
    for (const auto& track : audio_tracks)
      starts[id_of(track)] =
          base::round3(fields::number_or(fields::get(track, "start_at"), 0.0, "audio track start_at"));
  return starts;
}

bool sync_beat_durations(json& scenes, const json& effects) {
  if (!scenes.is_array()) return false;
  EffectIndex index = index_beat_effects(scenes, effects);
  bool changed = false;
  for (auto& scene : scenes) {
    if (!syncs_beats(scene)) continue;
    auto beats = scene.find("beats");
    double total = 0.0;
    bool has_linked = false, all_actual = true;
    for (auto& beat : *beats) {
      std::vector<const json*> linked = beat_linked_effects(beat, index);
      // A beat with no resolvable effect keeps its own duration but still counts in the total, and
      // unless that duration is marked "actual" the scene's sum is only an estimate.
      if (linked.empty()) {
        if (!text_is(fields::get(beat, "duration_source"), "actual")) all_actual = false;
        total = base::round3(total + beat_duration(beat));
        continue;
      }
      has_linked = true;
      std::optional<double> longest;
      bool actual = true;
      for (const json* effect : linked) {
        double d = fields::number_or(fields::get(*effect, "duration"), 0.0, "effect duration");
        // The longest linked effect sets the beat, while one unmeasured effect is enough to make
        // it an estimate: 2.5 actual and 4.0 estimated give 4.0, "estimated", and so would 2.5
        // estimated and 4.0 actual.
        longest = longest ? std::max(*longest, d) : d;
        if (!text_is(fields::get(*effect, "duration_source"), "actual")) actual = false;
      }
      double duration = base::round3(*longest);
      std::string source = actual ? "actual" : "estimated";
      if (!fields::same(fields::get(beat, "duration"), duration) ||
          !fields::same(fields::get(beat, "duration_source"), source)) {
        beat["duration"] = duration;
        beat["duration_source"] = source;
        changed = true;
      }
      if (!actual) all_actual = false;
      total = base::round3(total + duration);
    }
    if (!has_linked || total <= 0.0) continue;
    std::string source = all_actual ? "actual" : "estimated";
    // An estimate never overwrites a measured demo length.
    if (source == "estimated" && text_is(fields::get(scene, "duration_source"), "actual")) continue;
    if (!fields::same(fields::get(scene, "duration"), total) ||
        !fields::same(fields::get(scene, "duration_source"), source)) {
      scene["duration"] = total;
      scene["duration_source"] = source;
      changed = true;
    }
  }
  return changed;
}

bool derive_anchors(const json& scenes, json& effects) {
  if (!effects.is_array()) return false;
  const json& scene_list = fields::list(scenes);
  struct BeatAnchor {
    std::string scene_id;
    double offset;
  };
  // Keyed by effect id. try_emplace keeps the first beat that names an effect, in scene and beat
  // order, so a later mention does not move it.
  std::unordered_map<std::string, BeatAnchor> beat_anchors;
  for (const auto& scene : scene_list) {
    const json* beats = fields::get(scene, "beats");
    if (!has_type(scene, scene_types::DEMO) || !beats || !beats->is_array()) continue;
    // Running sum of the beats already passed: beats of 2.0 and 3.5 seconds put the third beat's
    // effects at 5.5. sync_beat_durations has to run first, as it does in layout_effects, or the
    // offsets rest on old durations.
    double offset = 0.0;
    for (const auto& beat : *beats) {
      const json* ids = fields::get(beat, "effect_ids");
      if (!text_is(fields::get(beat, "link_mode"), "unlinked") && ids && ids->is_array()) {
        for (const auto& id : *ids)
          beat_anchors.try_emplace(fields::text(&id), BeatAnchor{id_of(scene), base::round3(offset)});
      }
      offset = base::round3(offset + beat_duration(beat));
    }
  }
  const json* outro = outro_scene(scene_list);

  bool changed = false;
  for (auto& effect : effects) {
    // An effect's own lock is not looked at, so locked effects gain an anchor too, though
    // layout_effects will not move them.
    if (!effect.is_object() || fields::truthy(fields::get(effect, "anchor"))) continue;
    std::string id = id_of(effect);
    if (auto it = beat_anchors.find(id); it != beat_anchors.end()) {
      effect["anchor"] = {{"kind", "scene"}, {"scene_id", it->second.scene_id}, {"offset", it->second.offset}};
    } else if (outro && text_is(fields::get(effect, "kind"), "talking_head_pip") && contains_cta(id)) {
      effect["anchor"] = {{"kind", "scene"}, {"scene_id", id_of(*outro)}, {"offset", 0.0}};
    } else {
      // Taking the current start as the offset makes a later resolve return the same place: start
      // 7.25 becomes offset 7.25 from zero.
      double start = fields::number_or(fields::get(effect, "start"), 0.0, "effect start");
      effect["anchor"] = {{"kind", "timeline"}, {"offset", base::round3(start)}};
    }
    changed = true;
  }
  return changed;
}

bool derive_scene_anchor_starts(json& scenes, const json& audio_tracks, double base_duration,
                                const json& effects) {
  if (!scenes.is_array()) return false;
  SceneTimes base_starts = detail::_base_layer_starts(audio_tracks, effects);
  // One crossfade is expected for each neighbouring pair of segments, in order, since crossfades[i
  // - 1] is read as the overlap between segment i - 1 and segment i.
  std::vector<Transition> crossfades = boundary_transitions(scenes, base_duration);
  // Pointers into the scenes array stay valid because the loop below sets only a key inside a
  // scene and never adds or removes array elements.
  std::vector<json*> segments;
  for (auto& scene : scenes)
    if (is_segment_scene(scene)) segments.push_back(&scene);
  if (segments.empty()) return false;

  bool changed = false;
  double end = 0.0;
  for (size_t i = 0; i < segments.size(); ++i) {
    json& scene = *segments[i];
    double duration = scene_duration(scene);
    const json* anchor = fields::get(scene, "anchor");
    bool follows_track = anchor && text_is(fields::get(*anchor, "kind"), "audio_track");
    if (!follows_track) {
      if (i == 0) {
        // Only the first segment's stored start counts, and a negative one is raised to zero.
        // Later segments that follow no track take their place from the chain, whatever start they
        // hold.
        auto authored = fields::optional_number(fields::get(scene, "start"), "scene start");
        end = std::max(0.0, authored.value_or(0.0)) + duration;
      } else {
        // Neighbours overlap during a crossfade, so it is subtracted: a previous end of 10.0, a
        // duration of 4.0 and a crossfade of 0.5 give a new end of 13.5.
        end += duration - crossfades[i - 1].seconds;
      }
      continue;
    }
    auto base = lookup(base_starts, fields::text(fields::get(*anchor, "track_id")));
    if (!base) continue;
    double target = base::round3(std::max(0.0, *base + anchor_offset(*anchor)));
    // The earliest place the chain permits: a previous end of 10.0 less a 0.5 crossfade gives 9.5,
    // so a target of 9.2 is refused, while 11.0 is accepted and leaves a gap.
    double natural = i == 0 ? 0.0 : std::max(0.0, end - crossfades[i - 1].seconds);
    // Pulling a scene before its natural position would need more overlap
    // than a clamped crossfade allows; such a lock is not applied.
    if (i > 0 && target < natural) continue;
    if (!fields::same(fields::get(scene, "start"), target)) {
      scene["start"] = target;
      changed = true;
    }
    end = target + duration;
  }
  return changed;
}

std::optional<double> resolve_effect_start(const json& effect, const SceneTimes& scene_starts,
                                           const json& markers, const SceneTimes& audio_starts) {
  const json* anchor = fields::get(effect, "anchor");
  if (!fields::truthy(anchor) || !anchor->is_object()) return std::nullopt;
  std::string kind = anchor_kind(fields::get(*anchor, "kind"));
  double offset = anchor_offset(*anchor);
  if (kind == "timeline") return base::round3(std::max(0.0, offset));
  if (kind == "audio_track") {
    auto base = lookup(audio_starts, fields::text(fields::get(*anchor, "track_id")));
    if (!base) return std::nullopt;
    return base::round3(std::max(0.0, *base + offset));
  }
  // Any other kind, known or not, is treated as relative to a scene, and only "marker" adds to the
  // scene start. Scene start 12.0, marker 3.25 and offset -0.5 give 14.75.
  std::string scene_id = fields::text(fields::get(*anchor, "scene_id"));
  auto base = lookup(scene_starts, scene_id);
  if (!base) return std::nullopt;
  double at = *base;
  if (kind == "marker")
    at += marker_seconds(markers, scene_id, fields::get(*anchor, "marker")).value_or(0.0);
  return base::round3(std::max(0.0, at + offset));
}

std::optional<double> resolve_audio_track_start(const json& track, const SceneTimes& scene_starts,
                                                const json& markers) {
  // The offset is guarded: a bad value leaves the track unresolved instead of
  // failing the whole preview.
  const json* raw = fields::get(track, "anchor_offset");
  // A timeline track that has no anchor_offset falls back on start_at and so proposes its stored
  // position.
  if (!raw) raw = fields::get(track, "start_at");
  double offset = 0.0;
  if (raw && !raw->is_null() && !(raw->is_string() && raw->get_ref<const std::string&>().empty())) {
    auto v = fields::to_number(*raw);
    if (!v) return std::nullopt;
    offset = *v;
  }
  std::string kind = anchor_kind(fields::get(track, "anchor_kind"));
  if (kind == "timeline") return base::round3(std::max(0.0, offset));
  // Stricter than resolve_effect_start, where an unknown kind is read as a scene anchor: here it
  // yields no proposal.
  if (kind != "scene" && kind != "marker") return std::nullopt;
  std::string scene_id = fields::text(fields::get(track, "anchor_id"));
  auto base = lookup(scene_starts, scene_id);
  if (!base) return std::nullopt;
  double at = *base;
  if (kind == "marker")
    at += marker_seconds(markers, scene_id, fields::get(track, "anchor_marker")).value_or(0.0);
  return base::round3(std::max(0.0, at + offset));
}

json preview_audio_alignment(const json& scenes, const json& tracks, const json& markers,
                             double base_duration) {
  json out = json::array();
  if (!tracks.is_array()) return out;
  SceneTimes starts = compute_scene_starts(scenes, base_duration);
  for (const auto& track : tracks) {
    const json* start_at = fields::get(track, "start_at");
    // A missing or unreadable start_at is reported as 0.0, so one bad track does not stop the
    // report.
    double current = base::round3(start_at ? fields::to_number(*start_at).value_or(0.0) : 0.0);
    std::optional<double> proposed = resolve_audio_track_start(track, starts, markers);
    // Exact comparison works because both sides have been through round3.
    bool changed = proposed && *proposed != current;
    bool locked = fields::truthy(fields::get(track, "locked"));
    // The order of the tests sets the priority. A locked track at 4.0 with a proposal of 5.25
    // reports "locked" with delta 1.25, and only "move" makes an entry movable.
    std::string status = !proposed ? "unresolved" : locked ? "locked" : changed ? "move" : "unchanged";
    out.push_back({{"id", id_of(track)},
                   {"current_start", current},
                   {"proposed_start", proposed ? json(*proposed) : json()},
                   {"delta", proposed ? json(base::round3(*proposed - current)) : json()},
                   {"status", status},
                   {"movable", status == "move"}});
  }
  return out;
}

bool layout_effects(json& scenes, json& effects, const json& markers, double base_duration,
                    const json& audio_tracks) {
  bool changed = sync_beat_durations(scenes, effects);
  // derive_anchors stands on the left so that it runs even when changed is already true; the other
  // way round, || would skip it.
  changed = derive_anchors(scenes, effects) || changed;
  if (!effects.is_array()) return changed;
  // Computed only after the durations were refreshed, since a longer demo scene can move the
  // scenes behind it.
  SceneTimes starts = compute_scene_starts(scenes, base_duration);
  // Taken once, before any effect moves: anchors to other effects resolve
  // against the previous pass, so a cycle of them can never loop.
  SceneTimes base_starts = detail::_base_layer_starts(audio_tracks, effects);
  for (auto& effect : effects) {
    if (!effect.is_object() || fields::truthy(fields::get(effect, "locked"))) continue;
    std::optional<double> start = resolve_effect_start(effect, starts, markers, base_starts);
    if (!start || fields::same(fields::get(effect, "start"), *start)) continue;
    effect["start"] = *start;
    changed = true;
  }
  return changed;
}

bool layout_effects(json& scenes, json& effects, const json& markers, double base_duration) {
  return layout_effects(scenes, effects, markers, base_duration, json::array());
}

}  // namespace domain::timeline
