/*
 * Entries own their text and settings by value and point at each other only by name, so renaming a
 * voice does not touch the profiles that name it. The response gathers the entry lists with the
 * defaults and the calibration.
 */
#pragma once
// Catalogue records: voices, faces, sources, avatar profiles, voice timing
// calibration, and the bodies of the catalogue routes.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "server/models/timeline_items.h"

namespace server::models {

struct VoiceEntry {
  std::string name;
  std::string checkpoint;
  std::optional<std::string> ref_audio;
  base::JsonObject settings;
  // Unlike settings, which is an object even when empty, metadata can be null.
  std::optional<base::JsonObject> metadata;
  bool remote_only = false;
  static const Table& table();
  bool operator==(const VoiceEntry&) const = default;
};

struct FaceEntry {
  std::string name;
  std::string unet;
  base::JsonObject settings;
  static const Table& table();
  bool operator==(const FaceEntry&) const = default;
};

struct SourceEntry {
  std::string name;
  std::string path;
  std::string media_type;  // "video", "photo"
  static const Table& table();
  bool operator==(const SourceEntry&) const = default;
};

// A voice, a face, a source and the picture-in-picture styling an effect clip
// takes when it names the profile.
struct AvatarProfileEntry {
  std::string name;
  std::optional<std::string> voice;
  std::optional<std::string> face;
  std::optional<std::string> source;
  double pip_size = 0.22;
  std::optional<std::string> pip_background;
  std::optional<double> speed;
  // The entry and exit choices differ: "slide_left" is valid here but not for animation_out.
  std::string animation_in = "fade";   // "none", "fade", "slide_left", "slide_right"
  std::string animation_out = "fade";  // "none", "fade"
  std::map<std::string, EffectLayoutOverrideModel> layout_overrides;
  std::optional<std::string> thumbnail;
  static const Table& table();
  bool operator==(const AvatarProfileEntry&) const = default;
};

// Inherits the profile, so a request can be passed where a profile is expected, but copying it
// into an AvatarProfileEntry drops make_default. Its own table() must be used to include that
// flag.
struct AvatarProfileUpsertRequest : AvatarProfileEntry {
  bool make_default = false;
  static const Table& table();
  bool operator==(const AvatarProfileUpsertRequest&) const = default;
};

struct CalibrationEntry {
  std::string voice_id;
  std::string checkpoint;
  double words_per_second = 0.0;
  int64_t sample_count = 0;
  std::string updated_at;
  // Null until a per-character rate is known, so test it before use; char_sample_count starts at 0
  // beside it.
  std::optional<double> seconds_per_char;
  int64_t char_sample_count = 0;
  static const Table& table();
  bool operator==(const CalibrationEntry&) const = default;
};

struct CatalogResponse {
  std::vector<VoiceEntry> voices;
  std::vector<FaceEntry> faces;
  std::vector<SourceEntry> sources;
  std::vector<AvatarProfileEntry> avatar_profiles;
  // A key with a null value and a missing key are different states, so look the key up before
  // reading its value.
  std::map<std::string, std::optional<std::string>> defaults;
  std::vector<CalibrationEntry> calibration;
  static const Table& table();
  bool operator==(const CatalogResponse&) const = default;
};

struct SetDefaultRequest {
  std::string kind;  // "voice", "face", "source", "avatar_profile"
  std::string name;
  static const Table& table();
  bool operator==(const SetDefaultRequest&) const = default;
};

}  // namespace server::models
