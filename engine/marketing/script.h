#pragma once
// The render model: one project as a render child, an output check or a
// cache-plan read sees it. Plain value records with defaults, built fresh from
// the stored project (project_loader.h) and never stored. Each record has a
// table, so base::dump gives its mapping; absent values are std::optional,
// seconds are reals, counts and frame numbers integers. The model is only
// ever built in code: a scene's mapping carries no type, so a list of scenes
// cannot be read back from JSON.
//
// A scene record has no "type" field: consumers dispatch on the record's
// kind. It does remember the type of the stored scene it was made from
// (`stored_type`, outside its table), because the timeline math lays out a
// stat card, a clip or a chapter marker by that type, and the render must lay
// out the editor's timeline.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record.h"
#include "domain/timeline/scene_types.h"
#include "server/models/project.h"

namespace marketing {

using Table = base::record::RecordTable;
namespace scene_types = domain::timeline::scene_types;
// A (start, end) window in seconds.
using Span = std::pair<double, double>;
// "top", "center", "bottom" or a fraction of the frame height.
using CaptionPosition = server::models::CaptionPosition;

// The timing fields every segment scene ends with, in this order: the
// transition toward the next scene, the authored start, the trims of its own
// segment and the transition from the previous scene.
#define Q_SCENE_CUT_FIELDS                    \
  std::optional<std::string> transition_out;  \
  std::optional<double> start;                \
  double trim_in = 0.0;                       \
  double trim_out = 0.0;                      \
  std::optional<std::string> transition_in
// Fades to and from black played only beside a real gap.
#define Q_SCENE_GAP_FADE_FIELDS             \
  std::optional<std::string> gap_fade_out;  \
  std::optional<std::string> gap_fade_in

// A name plate over a screen or demo scene.
struct LowerThird {
  std::string title;
  std::optional<std::string> subtitle;
  std::string side = "left";  // "left", "right"
  static const Table& table();
  bool operator==(const LowerThird&) const = default;
};

// A narrated presenter scene. `source` stays absent for a project's scenes
// (the project source applies); `voice` absent means the project voice.
struct TalkingHeadScene {
  std::string id;
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> face;
  std::optional<std::string> source;
  std::optional<double> speed;
  std::optional<double> duration;
  std::optional<std::vector<Span>> pip_hide;
  Q_SCENE_CUT_FIELDS;
  Q_SCENE_GAP_FADE_FIELDS;
  std::string stored_type = scene_types::TALKING_HEAD;
  static const Table& table();
  bool operator==(const TalkingHeadScene&) const = default;
};

// A screenshot with caption; a stored stat card becomes one too.
struct ScreenScene {
  std::string id;
  std::string screenshot;
  std::string caption;
  std::optional<std::string> asset_id;
  double duration = 8;
  std::string animation = "fade_in_slide_up";
  std::optional<std::string> stat;
  std::optional<LowerThird> lower_third;
  Q_SCENE_CUT_FIELDS;
  Q_SCENE_GAP_FADE_FIELDS;
  std::string stored_type = scene_types::SCREEN;
  static const Table& table();
  bool operator==(const ScreenScene&) const = default;
};

struct TitleCardScene {
  std::string id;
  std::string product;
  std::string tagline;
  double duration = 4;
  std::optional<std::string> accent_color;
  Q_SCENE_CUT_FIELDS;
  Q_SCENE_GAP_FADE_FIELDS;
  std::string stored_type = scene_types::TITLE_CARD;
  static const Table& table();
  bool operator==(const TitleCardScene&) const = default;
};

struct OutroScene {
  std::string id;
  std::string url;
  std::string tagline;
  double duration = 6;
  std::string product;
  std::optional<std::string> accent_color;
  std::optional<std::string> emoji;
  Q_SCENE_CUT_FIELDS;
  Q_SCENE_GAP_FADE_FIELDS;
  std::string stored_type = scene_types::OUTRO;
  static const Table& table();
  bool operator==(const OutroScene&) const = default;
};

// A capture of a live application driven by a choreography.
struct DemoScene {
  std::string id;
  base::JsonValue choreography;  // text, mapping or list
  std::string caption;
  double duration = 12;
  std::vector<base::JsonObject> beats;
  std::optional<std::string> base_url;
  std::optional<std::string> base_url_env;
  std::optional<std::map<std::string, int>> zoom_region;
  std::vector<base::JsonObject> zoom_windows;  // start, end, x, y, w, h, pip_hide
  std::optional<LowerThird> lower_third;
  std::optional<int> lower_third_exit_frame;
  int caption_start_frame = 0;
  std::string capture_mode = "video";  // "video", "screenshots"
  int capture_nonce = 0;
  std::map<std::string, double> aspect_crops;
  Q_SCENE_CUT_FIELDS;
  Q_SCENE_GAP_FADE_FIELDS;
  std::string stored_type = scene_types::DEMO;
  static const Table& table();
  bool operator==(const DemoScene&) const = default;
};

// A pre-rendered video used unchanged; its segment has the media's own
// length, `duration` serves timeline positions only.
struct ClipScene {
  std::string id;
  std::string path;
  double duration = 0;
  Q_SCENE_CUT_FIELDS;
  Q_SCENE_GAP_FADE_FIELDS;
  std::string stored_type = scene_types::CLIP_SEGMENT;
  static const Table& table();
  bool operator==(const ClipScene&) const = default;
};

// A video or audio drop-in; `duration` 0 keeps the media's own length.
struct MediaCardScene {
  std::string id;
  std::string path;
  std::optional<std::string> asset_id;
  std::optional<std::string> audio;
  std::string label = "b_roll";  // "intro", "outro", "b_roll", "bumper"
  double duration = 0;
  double fade_in = 0.0;
  double fade_out = 0.0;
  Q_SCENE_CUT_FIELDS;
  Q_SCENE_GAP_FADE_FIELDS;
  std::string stored_type = scene_types::MEDIA_CARD;
  static const Table& table();
  bool operator==(const MediaCardScene&) const = default;
};

// A saved full-frame composition used as a scene.
struct CustomScene {
  std::string id;
  std::string composition;
  double duration = 5.0;
  Q_SCENE_CUT_FIELDS;
  Q_SCENE_GAP_FADE_FIELDS;
  std::string stored_type = scene_types::CUSTOM;
  static const Table& table();
  bool operator==(const CustomScene&) const = default;
};

// An opaque black slot; it has no gap fades.
struct BlankScene {
  std::string id;
  double duration = 3.0;
  Q_SCENE_CUT_FIELDS;
  std::string stored_type = scene_types::BLANK;
  static const Table& table();
  bool operator==(const BlankScene&) const = default;
};

// The older stand-alone lower third over the preceding scene. A stored
// project never yields one: the store turns them into effect clips.
struct LowerThirdScene {
  std::string id;
  std::string title;
  std::optional<std::string> subtitle;
  std::string side = "left";
  double start_at = 0.0;
  double duration = 4.0;
  std::string accent = "#22d3ee";
  Q_SCENE_CUT_FIELDS;
  Q_SCENE_GAP_FADE_FIELDS;
  std::string stored_type = scene_types::LOWER_THIRD;
  static const Table& table();
  bool operator==(const LowerThirdScene&) const = default;
};

// No duration, no segment, no timing fields: it marks the start of the
// segment scene after it.
struct ChapterMarker {
  std::string id;
  std::string title;
  std::string stored_type = scene_types::CHAPTER_MARKER;
  static const Table& table();
  bool operator==(const ChapterMarker&) const = default;
};

#undef Q_SCENE_CUT_FIELDS
#undef Q_SCENE_GAP_FADE_FIELDS

using SceneRecord = std::variant<TalkingHeadScene, ScreenScene, TitleCardScene, OutroScene, DemoScene, ClipScene,
                                 MediaCardScene, CustomScene, BlankScene, LowerThirdScene, ChapterMarker>;

// An audio track on the timeline. `source` is a file path or "generated";
// `music_track_id` the music library track it plays, when it names one.
struct AudioTrack {
  std::string id;
  std::optional<std::string> source;
  std::optional<std::string> mood;
  std::optional<std::string> fallback_source;
  std::optional<std::string> music_track_id;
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
  std::string anchor_kind = "timeline";  // "timeline", "scene", "marker"
  std::optional<std::string> anchor_id;
  std::optional<std::string> anchor_marker;
  std::optional<double> anchor_offset;
  static const Table& table();
  bool operator==(const AudioTrack&) const = default;
};

// A clip of the effects track at an absolute time, with its voice, face and
// source already resolved.
struct EffectClip {
  std::string id;
  double start = 0.0;
  double duration = 0.0;
  std::string kind = "composition";  // "composition", "talking_head_pip", "voiceover", "hyperframes", "lower_third"
  std::optional<std::string> composition;
  std::optional<std::string> source_scene_id;
  std::optional<int> source_panel;
  std::optional<TalkingHeadScene> source_scene;
  std::optional<std::string> text;
  std::optional<std::string> voice;
  std::optional<std::string> source;
  std::optional<double> speed;
  double trim_in = 0.0;
  double trim_out = 0.0;
  double tail_hold_seconds = 0.0;
  int z_index = 0;
  double offset_x = 0.0;
  double offset_y = 0.0;
  double pip_size = 0.22;
  std::optional<std::string> pip_background;
  std::string pip_shape = "rect";  // "rect", "rounded", "circle"
  double pip_corner_radius = 0.0;
  std::string avatar_mode = "card";  // "card", "keyed"
  std::map<std::string, base::JsonObject> layout_overrides;  // aspect -> pos_x, pos_y[, pip_size]
  std::optional<std::vector<Span>> pip_hide;
  std::string animation_in = "fade";   // "none", "fade", "slide_left", "slide_right"
  std::string animation_out = "fade";  // "none", "fade"
  double animation_duration = 0.35;
  double slide_fade_duration = 0.0;
  double audio_pause_duration = 0.0;
  double audio_fade_in_duration = 0.0;
  double audio_fade_out_duration = 0.0;
  std::optional<std::string> face;
  std::optional<std::string> avatar_profile;
  std::optional<std::string> lower_third_title;
  std::optional<std::string> lower_third_subtitle;
  std::string lower_third_side = "left";
  std::optional<std::string> lower_third_accent;
  std::optional<std::string> lower_third_bg_color;
  double lower_third_bg_opacity = 1.0;
  bool locked = false;
  static const Table& table();
  bool operator==(const EffectClip&) const = default;
};

// The whole render model.
struct MarketingScript {
  std::string project;
  std::optional<std::string> voice;
  std::optional<std::string> source;
  std::optional<std::string> music;
  int music_volume_db = -18;
  std::string output_resolution;
  std::vector<SceneRecord> scenes;
  bool captions = false;
  std::string caption_accent = "#22d3ee";
  std::string caption_style = "word_pop";
  CaptionPosition caption_position;
  std::optional<std::string> caption_base_color;
  std::optional<std::string> caption_border_color;
  std::optional<std::string> caption_font_family;
  std::optional<int> caption_font_size;
  std::optional<int> caption_font_weight;
  std::optional<std::string> caption_text_transform;
  std::optional<int> caption_outline_width;
  std::optional<double> caption_letter_spacing;
  std::optional<std::string> caption_highlight_box_color;
  std::optional<std::string> caption_gradient_start_color;
  std::optional<std::string> caption_gradient_end_color;
  std::optional<std::string> caption_pop_direction;
  bool strict_pronunciation = false;
  std::string mastering_target = "standalone";
  double upscale = 1.0;
  int interpolate_fps = 0;
  bool generate_music = false;
  std::optional<std::string> music_mood;
  std::optional<std::string> setup_script;
  std::optional<std::string> teardown_script;
  std::optional<std::string> face;
  std::optional<std::string> default_avatar_profile;
  std::vector<AudioTrack> audio_tracks;
  std::vector<EffectClip> effects_tracks;
  std::string base_color = "black";
  // Ids of the scenes whose "fixed" duration anchor keeps their stored
  // length on the timeline; a render never measures it over. Not part of
  // the script's own text.
  std::set<std::string> fixed_length_scenes;
  static const Table& table();
  bool operator==(const MarketingScript&) const = default;
};

// ---- Reading any scene record ---------------------------------------------

// The common timing fields of a scene. A chapter marker has none and a blank
// scene no gap fades: those read as absent, never as a default.
struct SceneTiming {
  std::optional<std::string> transition_out;
  std::optional<double> start;
  std::optional<double> trim_in;
  std::optional<double> trim_out;
  std::optional<std::string> transition_in;
  std::optional<std::string> gap_fade_out;
  std::optional<std::string> gap_fade_in;
  bool operator==(const SceneTiming&) const = default;
};
SceneTiming scene_timing(const SceneRecord& scene);

const std::string& scene_id(const SceneRecord& scene);
// The type of the stored scene the record came from ("stat_card" for a stat
// card read as a screen scene, "clip" for a clip scene).
const std::string& stored_scene_type(const SceneRecord& scene);

// The record's mapping (no "type" key).
nlohmann::json dump_scene(const SceneRecord& scene, bool exclude_none = false);

// The scenes as the timeline math reads them: one mapping per record with
// its id, stored type, duration, transitions, trims and start.
nlohmann::json timeline_scenes(const std::vector<SceneRecord>& scenes);

}  // namespace marketing
