#pragma once
// Scene records: the ten scene types of a project's base layer, the raw scene
// that keeps a stored scene of any other type, the timing and anchor fields
// scenes share with effect clips, and the legacy stand-alone lower third.
// Build one from JSON with base::validate<T> or parse_scene; write it back
// with base::dump or dump_scene.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record.h"
#include "domain/timeline/scene_types.h"

namespace server::models {

using Table = base::record::RecordTable;
namespace scene_types = domain::timeline::scene_types;
// A (start, end) span in seconds.
using Span = std::pair<double, double>;

// What an item's start is pinned to; when set it is the truth and the item's
// start its cached result.
struct EffectAnchorModel {
  std::string kind = "timeline";  // "timeline", "scene", "marker", "audio_track"
  std::optional<std::string> scene_id;
  std::optional<std::string> marker;
  std::optional<std::string> track_id;
  double offset = 0.0;
  static const Table& table();
  bool operator==(const EffectAnchorModel&) const = default;
};

// Fields every scene type has.
struct SceneBaseModel {
  std::string id;
  std::optional<double> start;
  double trim_in = 0.0;
  double trim_out = 0.0;
  std::optional<std::string> transition_in;
  std::optional<std::string> transition_out;
  std::optional<std::string> gap_fade_in;
  std::optional<std::string> gap_fade_out;
  std::optional<bool> locked;
  bool operator==(const SceneBaseModel&) const = default;
};

// The duration-anchoring fields of every scene type but the chapter marker,
// and of effect clips.
struct DurationAnchoredModel {
  std::optional<std::string> duration_anchor;  // "start", "end", "fixed"; null reads as "start"
  std::optional<std::string> track;
  std::optional<EffectAnchorModel> anchor;
  double tail_hold_seconds = 0.0;
  bool operator==(const DurationAnchoredModel&) const = default;
};

// Scene types other than the chapter marker: the anchoring fields and where
// the duration came from.
struct TimedSceneModel : SceneBaseModel, DurationAnchoredModel {
  std::optional<std::string> duration_source;  // "estimated", "actual"
  bool operator==(const TimedSceneModel&) const = default;
};

struct LowerThird {
  std::string title;
  std::optional<std::string> subtitle;
  static const Table& table();
  bool operator==(const LowerThird&) const = default;
};

struct ZoomWindow {
  double start = 0.0;
  double end = 0.0;
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool pip_hide = true;
  static const Table& table();
  bool operator==(const ZoomWindow&) const = default;
};

struct DemoBeatModel {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> text;
  base::JsonValue choreography;  // text, object, list or null
  std::optional<double> duration;
  std::optional<std::string> duration_source;
  std::string link_mode = "linked";  // "linked", "unlinked"
  std::vector<std::string> effect_ids;
  static const Table& table();
  bool operator==(const DemoBeatModel&) const = default;
};

struct TalkingHeadSceneModel : TimedSceneModel {
  static constexpr const char* kType = scene_types::TALKING_HEAD;
  std::string type = kType;
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> face;
  std::optional<double> speed;
  std::optional<double> duration;
  bool pip_mode = false;
  std::optional<std::vector<Span>> pip_hide;
  static const Table& table();
  bool operator==(const TalkingHeadSceneModel&) const = default;
};

// On output also carries "stat_text", equal to stat; on input a non-empty
// "stat_text" fills an absent or null "stat".
struct ScreenSceneModel : TimedSceneModel {
  static constexpr const char* kType = scene_types::SCREEN;
  std::string type = kType;
  std::string screenshot;
  std::optional<std::string> asset_id;
  std::string caption;
  double duration = 8;
  std::string animation = "fade_in_slide_up";
  std::optional<std::string> stat;
  std::optional<LowerThird> lower_third;
  static const Table& table();
  bool operator==(const ScreenSceneModel&) const = default;
};

// Same stat rule as ScreenSceneModel.
struct StatCardSceneModel : TimedSceneModel {
  static constexpr const char* kType = scene_types::STAT_CARD;
  // Stored as a screen scene, which it reads back as.
  static constexpr const char* kStoredType = scene_types::SCREEN;
  std::string type = kType;
  std::string screenshot;
  std::optional<std::string> asset_id;
  std::string stat;
  std::string caption;
  double duration = 8;
  static const Table& table();
  bool operator==(const StatCardSceneModel&) const = default;
};

struct TitleCardSceneModel : TimedSceneModel {
  static constexpr const char* kType = scene_types::TITLE_CARD;
  std::string type = kType;
  std::string product;
  std::string tagline;
  double duration = 4;
  std::optional<std::string> accent_color;
  static const Table& table();
  bool operator==(const TitleCardSceneModel&) const = default;
};

struct OutroSceneModel : TimedSceneModel {
  static constexpr const char* kType = scene_types::OUTRO;
  std::string type = kType;
  std::string product;
  std::string url;
  std::string tagline;
  double duration = 6;
  std::optional<std::string> accent_color;
  std::optional<std::string> emoji;
  static const Table& table();
  bool operator==(const OutroSceneModel&) const = default;
};

struct DemoSceneModel : TimedSceneModel {
  static constexpr const char* kType = scene_types::DEMO;
  std::string type = kType;
  base::JsonValue choreography;  // text, object, list or null
  std::optional<std::string> base_url;
  std::optional<std::string> base_url_env;
  std::string caption;
  double duration = 12;
  std::vector<DemoBeatModel> beats;
  std::optional<std::map<std::string, int>> zoom_region;
  std::vector<ZoomWindow> zoom_windows;
  std::optional<LowerThird> lower_third;
  std::optional<int> lower_third_exit_frame;
  int caption_start_frame = 0;
  std::string capture_mode = "video";  // "screenshots", "video"
  int capture_nonce = 0;
  std::map<std::string, double> aspect_crops;
  static const Table& table();
  bool operator==(const DemoSceneModel&) const = default;
};

struct MediaCardSceneModel : TimedSceneModel {
  static constexpr const char* kType = scene_types::MEDIA_CARD;
  std::string type = kType;
  std::string path;
  std::optional<std::string> asset_id;
  std::optional<std::string> audio;
  std::optional<std::string> label;  // "intro", "outro", "b_roll", "bumper"
  double duration = 0;
  double fade_in = 0.0;
  double fade_out = 0.5;
  static const Table& table();
  bool operator==(const MediaCardSceneModel&) const = default;
};

// Only the fields of SceneBaseModel: no duration, no anchoring.
struct ChapterMarkerSceneModel : SceneBaseModel {
  static constexpr const char* kType = scene_types::CHAPTER_MARKER;
  std::string type = kType;
  std::string title;
  static const Table& table();
  bool operator==(const ChapterMarkerSceneModel&) const = default;
};

struct CustomSceneModel : TimedSceneModel {
  static constexpr const char* kType = scene_types::CUSTOM;
  std::string type = kType;
  std::string composition;
  double duration = 5.0;
  static const Table& table();
  bool operator==(const CustomSceneModel&) const = default;
};

struct BlankSceneModel : TimedSceneModel {
  static constexpr const char* kType = scene_types::BLANK;
  std::string type = kType;
  double duration = 3.0;
  static const Table& table();
  bool operator==(const BlankSceneModel&) const = default;
};

// A stored scene of a type this system does not know: its type, its id and
// every other key unchanged (in `extra`), so it survives a load and a save.
struct RawSceneModel {
  std::string type;
  std::string id;
  base::JsonValue extra;  // an object of the remaining keys
  static const Table& table();
  bool operator==(const RawSceneModel&) const = default;
};

// The legacy stand-alone lower third: read from old stored data and turned
// into an effect clip on load; no API accepts it.
struct LowerThirdSceneModel : TimedSceneModel {
  static constexpr const char* kType = scene_types::LOWER_THIRD;
  std::string type = kType;
  std::string title;
  std::optional<std::string> subtitle;
  std::string side = "left";  // "left", "right"
  double start_at = 0.0;
  double duration = 5.0;
  std::optional<std::string> accent;
  static const Table& table();
  bool operator==(const LowerThirdSceneModel&) const = default;
};

// The ten scene types, chosen by "type"; any other type fails validation.
using SceneModel = std::variant<TalkingHeadSceneModel, ScreenSceneModel, StatCardSceneModel, TitleCardSceneModel,
                                OutroSceneModel, DemoSceneModel, MediaCardSceneModel, ChapterMarkerSceneModel,
                                CustomSceneModel, BlankSceneModel>;
// A loaded project's scene: one of the ten, else a raw scene.
using AnySceneModel = std::variant<TalkingHeadSceneModel, ScreenSceneModel, StatCardSceneModel, TitleCardSceneModel,
                                   OutroSceneModel, DemoSceneModel, MediaCardSceneModel, ChapterMarkerSceneModel,
                                   CustomSceneModel, BlankSceneModel, RawSceneModel>;

// One scene of the ten types from a mapping; throws base::ValidationError
// located under `loc` (a missing or unknown "type" included).
SceneModel parse_scene(const nlohmann::json& in, const base::Loc& loc = {});
// One scene of any type; a type outside the ten becomes a raw scene.
AnySceneModel parse_any_scene(const nlohmann::json& in, const base::Loc& loc = {});
// The JSON form of a scene; raw scenes give back every key they were read with.
nlohmann::json dump_scene(const SceneModel& scene, bool exclude_none = false);
nlohmann::json dump_scene(const AnySceneModel& scene, bool exclude_none = false);
AnySceneModel to_any_scene(SceneModel scene);

const std::string& scene_id(const AnySceneModel& scene);
const std::string& scene_type(const AnySceneModel& scene);

}  // namespace server::models
