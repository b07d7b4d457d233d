#pragma once
// The project document as the engine hands it around, its metadata, the
// bodies that create and change a project, and the timeline view settings.
// Datetime fields hold their ISO-8601 text, checked on the way in.
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "server/models/scenes.h"
#include "server/models/timeline_items.h"

namespace server::models {

// Where burned-in captions sit: "top", "center", "bottom", or a fraction of
// the frame height from 0.0 to 1.0 (a JSON number; numeric text is refused).
struct CaptionPosition {
  std::string keyword = "bottom";
  std::optional<double> fraction;  // set: the position is this number
  static const base::record::Codec& codec();
  bool operator==(const CaptionPosition&) const = default;
};

struct ProjectMeta {
  std::string id;
  std::string name;
  std::optional<std::string> product;
  std::optional<std::string> series_type;  // "overview", "spotlight"
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_render;
  std::string render_status = "idle";         // "idle", "rendering", "done", "error"
  std::string review_status = "in_progress";  // "in_progress", "reviewed", "complete"
  bool needs_work = false;
  std::optional<std::string> review_note;
  std::optional<std::string> thumbnail;
  bool is_template = false;
  static const Table& table();
  bool operator==(const ProjectMeta&) const = default;
};

// The whole project document.
struct ProjectData {
  ProjectMeta meta;
  std::optional<std::string> brand_id;
  std::optional<std::string> voice;
  std::optional<std::string> source;
  std::optional<std::string> face;
  std::optional<std::string> default_avatar_profile;
  std::optional<std::string> music;
  int music_volume_db = -18;
  std::string mastering_target = "standalone";  // "off", "social", "standalone", "narration", "cinematic"
  std::string output_resolution = "1920x1080";
  std::vector<AnySceneModel> scenes;
  std::vector<AudioTrackModel> audio_tracks;
  std::vector<EffectClipModel> effects_tracks;
  std::vector<GroupModel> groups;
  bool captions = false;
  std::string caption_style = "word_pop";
  CaptionPosition caption_position;
  std::string caption_accent = "#22d3ee";
  std::optional<std::string> caption_base_color;
  std::optional<std::string> caption_border_color;
  std::optional<std::string> caption_font_family;
  std::optional<int> caption_font_size;       // 6..400
  std::optional<int> caption_font_weight;     // 100..900
  std::optional<std::string> caption_text_transform;  // "none", "uppercase"
  std::optional<int> caption_outline_width;   // 0..50
  std::optional<double> caption_letter_spacing;  // -20.0..40.0
  std::optional<std::string> caption_highlight_box_color;
  std::optional<std::string> caption_gradient_start_color;
  std::optional<std::string> caption_gradient_end_color;
  std::optional<std::string> caption_pop_direction;  // "up", "down"
  bool strict_pronunciation = false;
  std::optional<std::string> setup_script;
  std::optional<std::string> teardown_script;
  std::string base_color = "black";
  std::vector<base::JsonObject> text_policy_fixes;  // answer only, never stored
  static const Table& table();
  bool operator==(const ProjectData&) const = default;
};

struct CreateProjectRequest {
  std::string name;
  std::optional<std::string> product;
  std::optional<std::string> series_type;
  std::optional<std::string> voice;
  std::optional<std::string> source;
  std::optional<std::string> default_avatar_profile;
  std::optional<std::string> brand_id;
  static const Table& table();
  bool operator==(const CreateProjectRequest&) const = default;
};

// Every field optional; `fields_set` names the fields the body carried, so a
// field sent as null can be told from one not sent.
struct UpdateProjectRequest {
  std::optional<std::string> name;
  std::optional<std::string> product;
  std::optional<std::string> series_type;
  std::optional<std::string> voice;
  std::optional<std::string> source;
  std::optional<std::string> face;
  std::optional<std::string> default_avatar_profile;
  std::optional<std::string> brand_id;
  std::optional<std::string> music;
  std::optional<int> music_volume_db;
  std::optional<std::string> mastering_target;
  std::optional<std::string> output_resolution;
  std::optional<std::vector<SceneModel>> scenes;
  bool allow_empty_scenes = false;
  std::optional<std::vector<AudioTrackModel>> audio_tracks;
  std::optional<std::vector<EffectClipModel>> effects_tracks;
  std::optional<std::vector<GroupModel>> groups;
  std::optional<bool> captions;
  std::optional<bool> strict_pronunciation;
  std::optional<std::string> caption_style;
  std::optional<CaptionPosition> caption_position;
  std::optional<std::string> caption_accent;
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
  std::optional<std::string> setup_script;
  std::optional<std::string> teardown_script;
  std::optional<std::string> base_color;
  base::SentFields fields_set;
  static const Table& table();
  bool operator==(const UpdateProjectRequest&) const = default;
};

// Per-project timeline view state; these defaults are what a project without
// a stored row reads.
struct TimelinePrefs {
  double zoom = 1.0;
  std::optional<double> snap_interval = 0.5;  // null: snapping off
  bool show_guides = true;
  std::vector<double> guides;
  static const Table& table();
  bool operator==(const TimelinePrefs&) const = default;
};

}  // namespace server::models
