/*
 * Declares the field tables of the timeline items and the rules that one field alone cannot
 * express. A before hook sees the raw JSON and may hand on a changed copy, which is how old effect
 * clips are brought to the current shape. A check gets the filled record, may still change it, and
 * rejects it by throwing a ValueError whose text becomes the error message. The literal sets
 * matter to the checks: the audio anchor rule relies on anchor_kind being one of its three values.
 */
#include "server/models/timeline_items.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "base/record_fields.h"
#include "server/models/shared_fields.h"

namespace server::models {

using nlohmann::json;
using namespace detail;

namespace {

void check_group(GroupModel& g) {
  if (g.member_ids.size() < 2) throw base::ValueError("a group needs at least 2 members");
  std::set<std::string> seen;
  for (const auto& id : g.member_ids)
    if (!seen.insert(id).second) throw base::ValueError("a group cannot list the same member twice");
}

// True for null, empty and whitespace-only text, since all_of holds on an empty range. The
// unsigned char parameter is needed because isspace is undefined for negative char values.
bool blank(const std::optional<std::string>& s) {
  return !s || std::all_of(s->begin(), s->end(), [](unsigned char c) { return std::isspace(c); });
}

// The first broken rule is the one reported: a marker anchor with neither id nor marker gets the
// message about the id.
void check_audio_anchor(AudioTrackModel& t) {
  if (t.anchor_kind == "timeline") {
    // Presence counts here, not content: even an empty string is refused.
    if (t.anchor_id || t.anchor_marker)
      throw base::ValueError("Timeline audio anchors cannot have an anchor reference");
  } else {
    if (blank(t.anchor_id)) throw base::ValueError("Scene and marker audio anchors require an anchor_id");
    if (t.anchor_kind == "scene" && t.anchor_marker)
      throw base::ValueError("Scene audio anchors cannot have an anchor_marker");
    if (t.anchor_kind == "marker" && blank(t.anchor_marker))
      throw base::ValueError("Marker audio anchors require an anchor_marker");
  }
  // Runs last and fills only a null offset. With start_at 4 a timeline track gets 4.0 and a scene
  // track 0.0; an explicit 0.0 is kept.
  if (!t.anchor_offset) t.anchor_offset = t.anchor_kind == "timeline" ? t.start_at : 0.0;
}

bool absent_or_null(const json& in, const char* key) {
  auto it = in.find(key);
  return it == in.end() || it->is_null();
}

// Older clips embedded the talking-head scene they were made from; its spoken
// inputs become the clip's own.
bool migrate_source_scene(const json& in, json& out) {
  auto scene = in.find("source_scene");
  // Returning false leaves `out` untouched. A text of the clip's own blocks the whole migration,
  // voice and speed included, even when it is empty.
  if (scene == in.end() || !scene->is_object() || !absent_or_null(in, "text")) return false;
  out = in;
  // Only the copy is edited, so `scene`, which points into `in`, stays valid for the lookups
  // below.
  out.erase("source_scene");
  auto text = scene->find("text");
  out["text"] = (text != scene->end() && truthy(*text)) ? *text : json(nullptr);
  for (const char* key : {"voice", "speed"}) {
    auto value = scene->find(key);
    // Voice and speed are decided separately, so a clip with its own voice can still take the
    // scene's speed.
    if (absent_or_null(in, key) && value != scene->end()) out[key] = *value;
  }
  return true;
}

}  // namespace

Q_RECORD_TABLE(GroupModel) {
  Q_FIELD(id).required();
  Q_FIELD(name);
  Q_FIELD(member_ids);
  b.check(check_group);
}

Q_RECORD_TABLE(AudioTrackModel) {
  Q_FIELD(id).required();
  Q_FIELD(source);
  Q_FIELD(music_track_id);
  Q_FIELD(mood);
  Q_FIELD(start_at);
  Q_FIELD(end_at);
  Q_FIELD(volume_db);
  Q_FIELD(fade_in);
  Q_FIELD(fade_out);
  Q_FIELD(transition_in);
  Q_FIELD(transition_out);
  Q_FIELD(duck_under_voice);
  Q_FIELD(ducking).one_of({"off", "subtle", "balanced", "strong"});
  Q_FIELD(trim_in);
  Q_FIELD(trim_out);
  Q_FIELD(locked);
  Q_FIELD(anchor_kind).one_of({"timeline", "scene", "marker"});
  Q_FIELD(anchor_id);
  Q_FIELD(anchor_marker);
  Q_FIELD(anchor_offset);
  Q_FIELD(source_duration);
  b.check(check_audio_anchor);
}

Q_RECORD_TABLE(EffectLayoutOverrideModel) {
  Q_FIELD(pos_x).required();
  Q_FIELD(pos_y).required();
  Q_FIELD(pip_size);
}

Q_RECORD_TABLE(EffectClipModel) {
  Q_FIELD(id).required();
  Q_FIELD(kind).one_of({"composition", "talking_head_pip", "voiceover", "hyperframes", "lower_third"});
  Q_FIELD(start).required();
  Q_FIELD(duration).required();
  Q_FIELD(duration_source).one_of(kDurationSources);
  // Adds the fields of the DurationAnchoredModel base, such as the anchor, which no Q_FIELD line
  // here names.
  duration_anchored_fields(b);
  Q_FIELD(trim_in);
  Q_FIELD(trim_out);
  Q_FIELD(composition);
  Q_FIELD(composition_updated_at);
  Q_FIELD(source_scene_id);
  Q_FIELD(source_panel);
  Q_FIELD(lane);
  Q_FIELD(scene_id);
  Q_FIELD(text);
  Q_FIELD(voice);
  Q_FIELD(face);
  Q_FIELD(source);
  Q_FIELD(speed);
  Q_FIELD(avatar_profile);
  Q_FIELD(speech_fingerprint);
  Q_FIELD(lower_third_title);
  Q_FIELD(lower_third_subtitle);
  Q_FIELD(lower_third_side).one_of({"left", "right"});
  Q_FIELD(lower_third_accent);
  Q_FIELD(lower_third_bg_color);
  Q_FIELD(lower_third_bg_opacity);
  Q_FIELD(z_index);
  Q_FIELD(offset_x);
  Q_FIELD(offset_y);
  Q_FIELD(pip_size);
  Q_FIELD(pip_background);
  Q_FIELD(pip_shape).one_of({"rect", "rounded", "circle"});
  Q_FIELD(pip_corner_radius);
  Q_FIELD(avatar_mode).one_of({"card", "keyed"});
  Q_FIELD(layout_overrides);
  Q_FIELD(pip_hide);
  Q_FIELD(animation_in).one_of({"none", "fade", "slide_left", "slide_right"});
  Q_FIELD(animation_out).one_of({"none", "fade"});
  Q_FIELD(animation_duration);
  Q_FIELD(slide_fade_duration);
  Q_FIELD(audio_pause_duration);
  Q_FIELD(audio_fade_in_duration);
  Q_FIELD(audio_fade_out_duration);
  Q_FIELD(locked);
  // This has to see the raw input, because source_scene is no field and would be lost once the
  // record is read.
  b.before(migrate_source_scene);
}

}  // namespace server::models
