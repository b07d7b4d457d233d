/*
 * Defines how scenes are read from JSON and written back. Scene tables other than the raw one
 * start with scene_fields, which adds the type tag and the shared fields, and then add their own.
 * The compact rules (write_when, read_as, missing_reads) shape the stored form, where values that
 * carry nothing are left out. The parse functions pick a variant alternative by "type", dump_scene
 * goes the other way, and to_any_scene widens one of the ten known types to the variant that can
 * also hold a raw scene.
 */
#include "server/models/scenes.h"

#include <nlohmann/json.hpp>

#include "base/record_fields.h"
#include "server/models/allowed_values.h"
#include "server/models/shared_fields.h"

namespace server::models {

using nlohmann::json;
using namespace detail;

namespace {

// The editor names the stat field "stat_text": it fills an absent or null
// "stat" when it holds something.
bool stat_text_to_stat(const json& in, json& out) {
  // Returns true only when it has filled `out`; on false `out` is untouched and the input stands
  // as it is.
  auto text = in.find("stat_text");
  if (text == in.end() || !truthy(*text)) return false;
  auto stat = in.find("stat");
  // An empty string is not null, so it counts as a value: {"stat": "", "stat_text": "9"} keeps the
  // empty stat, while {"stat": null, "stat_text": "9"} gets "9".
  if (stat != in.end() && !stat->is_null()) return false;
  out = in;
  out["stat"] = *text;
  return true;
}

// On output "stat_text" repeats "stat" (left out with it when null and nulls
// are excluded).
template <class T>
void stat_text_out(const T&, json& out, bool) {
  // Looks at the dumped object, not the record, so it follows whatever the dump decided: a null
  // stat that was written gives a null stat_text, and a stat that was left out gives none.
  auto stat = out.find("stat");
  if (stat != out.end()) out["stat_text"] = json(*stat);
}

}  // namespace

Q_RECORD_TABLE(EffectAnchorModel) {
  Q_FIELD(kind).one_of({"timeline", "scene", "marker", "audio_track"});
  Q_FIELD(scene_id);
  Q_FIELD(marker);
  Q_FIELD(track_id);
  Q_FIELD(offset);
}

Q_RECORD_TABLE(LowerThird) {
  Q_FIELD(title).required();
  Q_FIELD(subtitle).write_when(Write::non_empty);
}

Q_RECORD_TABLE(ZoomWindow) {
  Q_FIELD(start).required();
  Q_FIELD(end).required();
  Q_FIELD(x).required();
  Q_FIELD(y).required();
  Q_FIELD(w).required();
  Q_FIELD(h).required();
  Q_FIELD(pip_hide);
}

Q_RECORD_TABLE(DemoBeatModel) {
  Q_FIELD(id).required();
  Q_FIELD(label);
  Q_FIELD(text);
  Q_FIELD(choreography).text_or_structured();
  Q_FIELD(duration);
  Q_FIELD(duration_source).one_of(kDurationSources);
  Q_FIELD(link_mode).one_of({"linked", "unlinked"});
  Q_FIELD(effect_ids);
}

Q_RECORD_TABLE(TalkingHeadSceneModel) {
  scene_fields(b);
  Q_FIELD(text).required();
  Q_FIELD(voice).write_when(Write::non_empty);
  Q_FIELD(face).write_when(Write::non_empty);
  Q_FIELD(speed);
  Q_FIELD(duration);
  // Written only when true; the struct's false stands in for the missing key. Stored values of
  // other types are read by their truth.
  Q_FIELD(pip_mode).write_when(Write::non_zero).read_as(Read::truth);
  Q_FIELD(pip_hide).write_when(Write::non_empty);
}

Q_RECORD_TABLE(ScreenSceneModel) {
  scene_fields(b);
  Q_FIELD(screenshot);
  Q_FIELD(asset_id).write_when(Write::non_empty);
  Q_FIELD(caption);
  Q_FIELD(duration);
  Q_FIELD(animation).one_of(SCENE_ANIMATIONS);
  Q_FIELD(stat).write_when(Write::non_empty);
  Q_FIELD(lower_third).read_as(Read::falsy_as_missing);
  // Works on the raw JSON ahead of the field rules, since the record itself has no stat_text
  // member to fill from.
  b.before(stat_text_to_stat);
  b.computed(&stat_text_out<ScreenSceneModel>);
}

Q_RECORD_TABLE(StatCardSceneModel) {
  scene_fields(b);
  Q_FIELD(screenshot).required();
  Q_FIELD(asset_id).write_when(Write::non_empty);
  // Required, yet a card that sends only a non-empty stat_text passes, because the hook below
  // supplies stat.
  Q_FIELD(stat).required();
  Q_FIELD(caption);
  Q_FIELD(duration);
  b.before(stat_text_to_stat);
  b.computed(&stat_text_out<StatCardSceneModel>);
}

Q_RECORD_TABLE(TitleCardSceneModel) {
  scene_fields(b);
  Q_FIELD(product).required();
  Q_FIELD(tagline).required();
  Q_FIELD(duration);
  Q_FIELD(accent_color).write_when(Write::non_empty);
}

Q_RECORD_TABLE(OutroSceneModel) {
  scene_fields(b);
  Q_FIELD(product).required();
  Q_FIELD(url).required();
  Q_FIELD(tagline).required();
  Q_FIELD(duration);
  Q_FIELD(accent_color).write_when(Write::non_empty);
  Q_FIELD(emoji).write_when(Write::non_empty);
}

Q_RECORD_TABLE(DemoSceneModel) {
  scene_fields(b);
  // In the stored form an absent choreography reads as an empty string, and the key is written
  // even when it is empty.
  Q_FIELD(choreography).text_or_structured().write_when(Write::always).missing_reads(json(""));
  Q_FIELD(base_url).write_when(Write::non_empty);
  Q_FIELD(base_url_env).write_when(Write::non_empty);
  Q_FIELD(caption);
  Q_FIELD(duration);
  Q_FIELD(beats).write_when(Write::non_empty);
  Q_FIELD(zoom_region).write_when(Write::non_empty);
  Q_FIELD(zoom_windows).write_when(Write::non_empty);
  Q_FIELD(lower_third).read_as(Read::falsy_as_missing);
  Q_FIELD(lower_third_exit_frame);
  Q_FIELD(caption_start_frame).write_when(Write::non_zero).read_as(Read::whole_number);
  // Stored data from before video capture has no capture mode: it meant
  // screenshots, although a new scene from the API defaults to video.
  Q_FIELD(capture_mode)
      .one_of(CAPTURE_MODES)
      .write_when(Write::not_as_missing)
      .missing_reads(json("screenshots"));
  Q_FIELD(capture_nonce).write_when(Write::non_zero);
  Q_FIELD(aspect_crops).write_when(Write::non_empty);
}

Q_RECORD_TABLE(MediaCardSceneModel) {
  scene_fields(b);
  Q_FIELD(path).required();
  Q_FIELD(asset_id).write_when(Write::non_empty);
  Q_FIELD(audio).write_when(Write::non_empty);
  Q_FIELD(label).one_of(SCENE_LABELS).write_when(Write::non_empty);
  Q_FIELD(duration);
  Q_FIELD(fade_in);
  Q_FIELD(fade_out);
}

// Derives from SceneBaseModel and not TimedSceneModel, so scene_fields skips duration_source and
// the anchoring fields here.
Q_RECORD_TABLE(ChapterMarkerSceneModel) {
  scene_fields(b);
  Q_FIELD(title).required();
}

Q_RECORD_TABLE(CustomSceneModel) {
  scene_fields(b);
  Q_FIELD(composition).required();
  Q_FIELD(duration);
}

Q_RECORD_TABLE(BlankSceneModel) {
  scene_fields(b);
  Q_FIELD(duration);
}

// Does not call scene_fields: its "type" must accept any string, and shared keys such as "start"
// have no member here, so they are kept in `extra` with the rest.
Q_RECORD_TABLE(RawSceneModel) {
  Q_FIELD(type).required();
  Q_FIELD(id).required();
  b.keep_extra<&RawSceneModel::extra>();
}

// scene_fields has to run first, because the loop looks up by name three fields that it adds.
Q_RECORD_TABLE(LowerThirdSceneModel) {
  scene_fields(b);
  // The legacy lower third never read its lane or duration anchoring back.
  for (const char* unread : {"track", "duration_anchor", "tail_hold_seconds"})
    b.field_named(unread).read_as(Read::ignored);
  Q_FIELD(title).required();
  Q_FIELD(subtitle).write_when(Write::non_empty);
  Q_FIELD(side).one_of(LOWER_THIRD_SIDES);
  Q_FIELD(start_at);
  Q_FIELD(duration);
  Q_FIELD(accent).write_when(Write::non_empty);
}

SceneModel parse_scene(const json& in, const base::Loc& loc) {
  return base::record::validate_value<SceneModel>(in, loc, "SceneModel");
}

AnySceneModel parse_any_scene(const json& in, const base::Loc& loc) {
  return base::record::validate_value<AnySceneModel>(in, loc, "AnySceneModel");
}

json dump_scene(const SceneModel& scene, bool exclude_none) {
  return base::record::dump_value(scene, exclude_none);
}

json dump_scene(const AnySceneModel& scene, bool exclude_none) {
  return base::record::dump_value(scene, exclude_none);
}

// The explicit return type is needed: std::visit wants one result type, and without it each
// alternative would return its own. The record is moved out, not copied.
AnySceneModel to_any_scene(SceneModel scene) {
  return std::visit([](auto&& s) -> AnySceneModel { return std::move(s); }, std::move(scene));
}

// Returns a reference into `scene`, so the scene must outlive it. The lambda's explicit reference
// return matters: plain deduction would return a copy and leave the caller with a dangling
// reference.
const std::string& scene_id(const AnySceneModel& scene) {
  return std::visit([](const auto& s) -> const std::string& { return s.id; }, scene);
}

// Gives the stored type member, which for a raw scene is the string it was read with. The lifetime
// rule of scene_id applies here too.
const std::string& scene_type(const AnySceneModel& scene) {
  return std::visit([](const auto& s) -> const std::string& { return s.type; }, scene);
}

}  // namespace server::models
