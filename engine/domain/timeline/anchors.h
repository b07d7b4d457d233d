#pragma once
// Anchors keep effect clips (and scenes that follow a voice-over) in place when
// the scenes around them change: an anchor is the durable statement of where an
// item belongs, its stored "start" only the cached result of resolving it
// against the crossfade-aware scene starts. Pure functions over stored
// mappings; the changing ones change the caller's JSON in place and return
// whether anything changed. Unreadable starts, durations and offsets throw
// ValueError; anchors that do not resolve never fail.
#include <optional>
#include <string>
#include <nlohmann/json_fwd.hpp>

#include "domain/timeline/positions.h"

namespace domain::timeline {

// Promotes beat and demo-scene durations from the effects linked to the beats
// (never over a measured demo length, never on a locked scene).
bool sync_beat_durations(nlohmann::json& scenes, const nlohmann::json& effects);

// Gives every effect without an anchor a derived one (a demo beat's scene
// anchor, the outro for a call-to-action picture-in-picture clip, else its
// current timeline position). Existing anchors are never replaced.
bool derive_anchors(const nlohmann::json& scenes, nlohmann::json& effects);

// Writes the "start" of every scene anchored to an audio track (base position
// plus offset), unless that would pull it before its natural position.
bool derive_scene_anchor_starts(nlohmann::json& scenes, const nlohmann::json& audio_tracks,
                                double base_duration, const nlohmann::json& effects);

// The effect's absolute start from its anchor, or nullopt when the anchor is
// missing or names an unknown scene or track. `markers` maps scene id to
// marker id to seconds; a missing marker falls back to the scene start.
std::optional<double> resolve_effect_start(const nlohmann::json& effect, const SceneTimes& scene_starts,
                                           const nlohmann::json& markers, const SceneTimes& audio_starts);

// The start an audio track's own anchor proposes, or nullopt (unknown kind,
// missing scene, or an offset that is not a number).
std::optional<double> resolve_audio_track_start(const nlohmann::json& track,
                                                const SceneTimes& scene_starts,
                                                const nlohmann::json& markers);

// One entry per track, in order: "id", "current_start", "proposed_start",
// "delta", "status" ("unresolved", "locked", "move", "unchanged"), "movable".
// Changes nothing.
nlohmann::json preview_audio_alignment(const nlohmann::json& scenes, const nlohmann::json& tracks,
                                       const nlohmann::json& markers,
                                       double base_duration = DEFAULT_TRANSITION_DURATION);

// The full relayout of effects: beat durations, derived anchors, then the
// start of every unlocked effect from its anchor. `audio_tracks` may be null.
bool layout_effects(nlohmann::json& scenes, nlohmann::json& effects, const nlohmann::json& markers,
                    double base_duration, const nlohmann::json& audio_tracks);
// The same without audio tracks (effects are then the only base layer).
bool layout_effects(nlohmann::json& scenes, nlohmann::json& effects, const nlohmann::json& markers,
                    double base_duration = DEFAULT_TRANSITION_DURATION);

}  // namespace domain::timeline
