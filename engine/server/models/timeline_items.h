#pragma once
// Timeline item records besides scenes: groups of items that move together,
// audio tracks, effect clips and their per-aspect placements. Stored in the
// project row as full records with null fields left out
// (base::dump(x, true)).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "server/models/scenes.h"

namespace server::models {

// Items held at fixed offsets from one another. Fails validation with fewer
// than 2 members or a member listed twice.
struct GroupModel {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> member_ids;
  static const Table& table();
  bool operator==(const GroupModel&) const = default;
};

// A music or sound track on the timeline. Validation also checks the anchor
// fields and fills a null anchor_offset (start_at for "timeline", else 0.0).
struct AudioTrackModel {
  std::string id;
  std::optional<std::string> source;
  std::optional<std::string> music_track_id;
  std::optional<std::string> mood;
  double start_at = 0.0;
  std::optional<double> end_at;
  int volume_db = -18;
  double fade_in = 0.0;
  double fade_out = 2.0;
  std::string transition_in = "fade";
  std::string transition_out = "fade";
  bool duck_under_voice = true;
  std::string ducking = "subtle";  // "off", "subtle", "balanced", "strong"
  double trim_in = 0.0;
  double trim_out = 0.0;
  std::optional<bool> locked;
  std::string anchor_kind = "timeline";  // "timeline", "scene", "marker"
  std::optional<std::string> anchor_id;
  std::optional<std::string> anchor_marker;
  std::optional<double> anchor_offset;
  std::optional<double> source_duration;
  static const Table& table();
  bool operator==(const AudioTrackModel&) const = default;
};

// A clip's placement for one aspect other than "16:9", as fractions of the frame.
struct EffectLayoutOverrideModel {
  double pos_x = 0.0;
  double pos_y = 0.0;
  std::optional<double> pip_size;  // null: the clip's own pip_size
  static const Table& table();
  bool operator==(const EffectLayoutOverrideModel&) const = default;
};

// A clip on the effects track. A legacy clip that embedded its source scene
// ("source_scene") takes that scene's text, voice and speed where its own are
// absent or null.
struct EffectClipModel : DurationAnchoredModel {
  std::string id;
  std::string kind = "composition";  // "composition", "talking_head_pip", "voiceover", "hyperframes", "lower_third"
  double start = 0.0;
  double duration = 0.0;
  std::optional<std::string> duration_source;
  double trim_in = 0.0;
  double trim_out = 0.0;
  std::optional<std::string> composition;
  std::optional<std::string> composition_updated_at;
  std::optional<std::string> source_scene_id;
  std::optional<int> source_panel;
  // What a storyboard compile gave the clip: "visual" marks a panel's own
  // full-frame picture (decoration of the same kind has none), and the
  // panel's scene id.
  std::optional<std::string> lane;
  std::optional<std::string> scene_id;
  std::optional<std::string> text;
  std::optional<std::string> voice;
  std::optional<std::string> face;
  std::optional<std::string> source;
  std::optional<double> speed;
  std::optional<std::string> avatar_profile;
  std::optional<std::string> speech_fingerprint;
  std::optional<std::string> lower_third_title;
  std::optional<std::string> lower_third_subtitle;
  std::string lower_third_side = "left";  // "left", "right"
  std::optional<std::string> lower_third_accent;
  std::optional<std::string> lower_third_bg_color;
  double lower_third_bg_opacity = 1.0;
  int z_index = 0;
  double offset_x = 0.0;
  double offset_y = 0.0;
  double pip_size = 0.22;
  std::optional<std::string> pip_background;
  std::string pip_shape = "rect";  // "rect", "rounded", "circle"
  double pip_corner_radius = 0.0;
  std::string avatar_mode = "card";  // "card", "keyed"
  std::map<std::string, EffectLayoutOverrideModel> layout_overrides;
  std::optional<std::vector<Span>> pip_hide;
  std::string animation_in = "fade";   // "none", "fade", "slide_left", "slide_right"
  std::string animation_out = "fade";  // "none", "fade"
  double animation_duration = 0.35;
  double slide_fade_duration = 0.0;
  double audio_pause_duration = 0.0;
  double audio_fade_in_duration = 0.0;
  double audio_fade_out_duration = 0.0;
  std::optional<bool> locked;
  static const Table& table();
  bool operator==(const EffectClipModel&) const = default;
};

}  // namespace server::models
