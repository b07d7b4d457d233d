/*
 * Value structs for rendered segments and for requests that change one aspect of an audio track.
 * The initialisers only give a directly built struct a defined state: where the table marks a key
 * required, a body that omits it is refused instead of getting the initialiser. Optional members
 * tell an absent value from a real one, so test them before use. The structs hold no logic; their
 * table() supplies the rules for reading and writing them.
 */
#pragma once
// The records of the take and audio-track routes of a project: what a
// rendered segment or preview is, and the one-property track changes.
#include <optional>
#include <string>

#include "base/record.h"

namespace server::models {

struct SceneSegmentMetadata {
  std::string scene_id;
  std::string path;
  double duration = 0.0;
  static const base::record::RecordTable& table();
  bool operator==(const SceneSegmentMetadata&) const = default;
};

struct EffectSegmentMetadata {
  std::string effect_id;
  std::string path;
  double duration = 0.0;
  std::string source_path;
  bool flattened_alpha = false;
  // Not required by the table, so false can also mean that the key was absent.
  bool master_available = false;
  static const base::record::RecordTable& table();
  bool operator==(const EffectSegmentMetadata&) const = default;
};

struct AudioTrackSegmentMetadata {
  std::string track_id;
  std::string path;
  static const base::record::RecordTable& table();
  bool operator==(const AudioTrackSegmentMetadata&) const = default;
};

// An empty body is valid here and leaves source without a value.
struct AudioTrackSourceRequest {
  std::optional<std::string> source;
  static const base::record::RecordTable& table();
  bool operator==(const AudioTrackSourceRequest&) const = default;
};

struct AudioTrackTrimRequest {
  double trim_in = 0.0;
  double trim_out = 0.0;
  static const base::record::RecordTable& table();
  bool operator==(const AudioTrackTrimRequest&) const = default;
};

struct AudioTrackVolumeRequest {
  // A whole number: a level such as -3.5 cannot be held in this field.
  int volume_db = 0;
  static const base::record::RecordTable& table();
  bool operator==(const AudioTrackVolumeRequest&) const = default;
};

struct AudioTrackFadeRequest {
  double fade_in = 0.0;
  double fade_out = 0.0;
  static const base::record::RecordTable& table();
  bool operator==(const AudioTrackFadeRequest&) const = default;
};

struct AudioTrackTransitionRequest {
  std::string transition_in;
  std::string transition_out;
  static const base::record::RecordTable& table();
  bool operator==(const AudioTrackTransitionRequest&) const = default;
};

struct AudioTrackAnchorRequest {
  std::string anchor_kind;
  std::optional<std::string> anchor_id;
  std::optional<std::string> anchor_marker;
  // Empty when the body gave no offset, which the route can tell apart from an explicit 0.0.
  std::optional<double> anchor_offset;
  static const base::record::RecordTable& table();
  bool operator==(const AudioTrackAnchorRequest&) const = default;
};

// `ducking` is checked by the route (400), not here, so it is free text.
struct AudioTrackDuckingRequest {
  // The table requires this key, so the true here applies to structs built in code and not to a
  // body that omits it.
  bool duck_under_voice = true;
  std::string ducking;
  static const base::record::RecordTable& table();
  bool operator==(const AudioTrackDuckingRequest&) const = default;
};

}  // namespace server::models
