/*
 * Maps the render model's records to field tables and reads common data out of any scene variant.
 * Each table names the members that belong to a record's mapping, marks the required ones and
 * limits some to allowed values; shared helpers append the timing fields that most scene kinds
 * have in common. The accessors visit the variant, so callers need not know which kind they hold.
 * The stored type is left out of every scene table, so it travels beside the mapping: the timeline
 * conversion dumps each scene, fetches its stored type separately and passes both to the timeline
 * code.
 */
#include "marketing/script.h"

#include <nlohmann/json.hpp>

#include "base/record_fields.h"
#include "domain/timeline/internal.h"
#include "server/models/allowed_values.h"

namespace marketing {

using nlohmann::json;

namespace {

// Works for any record that has these five members under these names; a record lacking one fails
// to compile. A scene timing field added to the header's shared list must be added here and in
// scene_timing too, or it is missing from the mappings.
template <class T>
void cut_fields(base::record::TableBuilder<T>& b) {
  b.template field<&T::transition_out>("transition_out");
  b.template field<&T::start>("start");
  b.template field<&T::trim_in>("trim_in");
  b.template field<&T::trim_out>("trim_out");
  b.template field<&T::transition_in>("transition_in");
}

// Extends cut_fields with the two gap fades, so a table calls one helper or the other, not both,
// or the cut fields would be registered twice.
template <class T>
void timing_fields(base::record::TableBuilder<T>& b) {
  cut_fields(b);
  b.template field<&T::gap_fade_out>("gap_fade_out");
  b.template field<&T::gap_fade_in>("gap_fade_in");
}

// Must be false for every scene kind without the cut members, because scene_timing reads them
// wherever this is true and would not compile otherwise.
template <class T>
constexpr bool has_cut_fields = !std::is_same_v<T, ChapterMarker>;
// Builds on has_cut_fields, so a chapter marker is ruled out here as well and only the blank scene
// needs naming.
template <class T>
constexpr bool has_gap_fades = has_cut_fields<T> && !std::is_same_v<T, BlankScene>;

}  // namespace

Q_RECORD_TABLE(LowerThird) {
  Q_FIELD(title).required();
  Q_FIELD(subtitle);
  Q_FIELD(side);
}

Q_RECORD_TABLE(TalkingHeadScene) {
  Q_FIELD(id).required();
  Q_FIELD(text).required();
  Q_FIELD(voice);
  Q_FIELD(face);
  Q_FIELD(source);
  Q_FIELD(speed);
  Q_FIELD(duration);
  Q_FIELD(pip_hide);
  timing_fields(b);
}

Q_RECORD_TABLE(ScreenScene) {
  Q_FIELD(id).required();
  Q_FIELD(screenshot).required();
  Q_FIELD(caption).required();
  Q_FIELD(asset_id);
  Q_FIELD(duration);
  Q_FIELD(animation).one_of(server::models::SCENE_ANIMATIONS);
  Q_FIELD(stat);
  Q_FIELD(lower_third);
  timing_fields(b);
}

Q_RECORD_TABLE(TitleCardScene) {
  Q_FIELD(id).required();
  Q_FIELD(product).required();
  Q_FIELD(tagline).required();
  Q_FIELD(duration);
  Q_FIELD(accent_color);
  timing_fields(b);
}

Q_RECORD_TABLE(OutroScene) {
  Q_FIELD(id).required();
  Q_FIELD(url).required();
  Q_FIELD(tagline).required();
  Q_FIELD(duration);
  Q_FIELD(product);
  Q_FIELD(accent_color);
  Q_FIELD(emoji);
  timing_fields(b);
}

Q_RECORD_TABLE(DemoScene) {
  Q_FIELD(id).required();
  // The value may be plain text, a mapping or a list, hence the extra marking beside required.
  Q_FIELD(choreography).required().text_or_structured();
  Q_FIELD(caption);
  Q_FIELD(duration);
  Q_FIELD(beats);
  Q_FIELD(base_url);
  Q_FIELD(base_url_env);
  Q_FIELD(zoom_region);
  Q_FIELD(zoom_windows);
  Q_FIELD(lower_third);
  Q_FIELD(lower_third_exit_frame);
  Q_FIELD(caption_start_frame);
  // CAPTURE_MODES in the other order: this model's refusal has always named
  // video first.
  Q_FIELD(capture_mode).one_of({"video", "screenshots"});
  Q_FIELD(capture_nonce);
  Q_FIELD(aspect_crops);
  timing_fields(b);
}

Q_RECORD_TABLE(ClipScene) {
  Q_FIELD(id).required();
  Q_FIELD(path).required();
  Q_FIELD(duration);
  timing_fields(b);
}

Q_RECORD_TABLE(MediaCardScene) {
  Q_FIELD(id).required();
  Q_FIELD(path).required();
  Q_FIELD(asset_id);
  Q_FIELD(audio);
  Q_FIELD(label).one_of(server::models::SCENE_LABELS);
  Q_FIELD(duration);
  Q_FIELD(fade_in);
  Q_FIELD(fade_out);
  timing_fields(b);
}

Q_RECORD_TABLE(CustomScene) {
  Q_FIELD(id).required();
  Q_FIELD(composition).required();
  Q_FIELD(duration);
  timing_fields(b);
}

// Calls cut_fields rather than timing_fields because the record has no gap fade members.
Q_RECORD_TABLE(BlankScene) {
  Q_FIELD(id).required();
  Q_FIELD(duration);
  cut_fields(b);
}

Q_RECORD_TABLE(LowerThirdScene) {
  Q_FIELD(id).required();
  Q_FIELD(title).required();
  Q_FIELD(subtitle);
  Q_FIELD(side);
  Q_FIELD(start_at);
  Q_FIELD(duration);
  Q_FIELD(accent);
  timing_fields(b);
}

Q_RECORD_TABLE(ChapterMarker) {
  Q_FIELD(id).required();
  Q_FIELD(title).required();
}

// The track lists its transitions and trims itself: it has start_at instead of start, and its
// transitions are plain strings defaulting to "fade", so the scene helpers do not fit.
Q_RECORD_TABLE(AudioTrack) {
  Q_FIELD(id).required();
  Q_FIELD(source).required();
  Q_FIELD(mood);
  Q_FIELD(fallback_source);
  Q_FIELD(music_track_id);
  Q_FIELD(start_at);
  Q_FIELD(end_at);
  Q_FIELD(volume_db);
  Q_FIELD(fade_in);
  Q_FIELD(fade_out);
  Q_FIELD(transition_in);
  Q_FIELD(transition_out);
  Q_FIELD(duck_under_voice);
  Q_FIELD(ducking).one_of(server::models::DUCKING_LEVELS);
  Q_FIELD(trim_in);
  Q_FIELD(trim_out);
  Q_FIELD(anchor_kind).one_of(server::models::ANCHOR_KINDS);
  Q_FIELD(anchor_id);
  Q_FIELD(anchor_marker);
  Q_FIELD(anchor_offset);
}

Q_RECORD_TABLE(EffectClip) {
  Q_FIELD(id).required();
  Q_FIELD(start).required();
  Q_FIELD(duration).required();
  Q_FIELD(kind).one_of(server::models::EFFECT_CLIP_KINDS);
  Q_FIELD(composition);
  Q_FIELD(source_scene_id);
  Q_FIELD(source_panel);
  // A whole nested talking head record, not an id; its mapping follows that record's own table and
  // so carries no stored type either.
  Q_FIELD(source_scene);
  Q_FIELD(text);
  Q_FIELD(voice);
  Q_FIELD(source);
  Q_FIELD(speed);
  Q_FIELD(trim_in);
  Q_FIELD(trim_out);
  Q_FIELD(tail_hold_seconds);
  Q_FIELD(z_index);
  Q_FIELD(offset_x);
  Q_FIELD(offset_y);
  Q_FIELD(pip_size);
  Q_FIELD(pip_background);
  Q_FIELD(pip_shape).one_of(server::models::PIP_SHAPES);
  Q_FIELD(pip_corner_radius);
  Q_FIELD(avatar_mode).one_of(server::models::AVATAR_MODES);
  Q_FIELD(layout_overrides);
  Q_FIELD(pip_hide);
  Q_FIELD(animation_in).one_of(server::models::ANIMATIONS_IN);
  Q_FIELD(animation_out).one_of(server::models::ANIMATIONS_OUT);
  Q_FIELD(animation_duration);
  Q_FIELD(slide_fade_duration);
  Q_FIELD(audio_pause_duration);
  Q_FIELD(audio_fade_in_duration);
  Q_FIELD(audio_fade_out_duration);
  Q_FIELD(face);
  Q_FIELD(avatar_profile);
  Q_FIELD(lower_third_title);
  Q_FIELD(lower_third_subtitle);
  Q_FIELD(lower_third_side).one_of(server::models::LOWER_THIRD_SIDES);
  Q_FIELD(lower_third_accent);
  Q_FIELD(lower_third_bg_color);
  Q_FIELD(lower_third_bg_opacity);
  Q_FIELD(locked);
}

// fixed_length_scenes has no entry here, so it stays out of the script's mapping, yet the
// defaulted equality still compares it: two scripts can have equal mappings and be unequal.
Q_RECORD_TABLE(MarketingScript) {
  Q_FIELD(project).required();
  Q_FIELD(voice).required();
  Q_FIELD(source).required();
  Q_FIELD(music).required();
  Q_FIELD(music_volume_db).required();
  Q_FIELD(output_resolution).required();
  Q_FIELD(scenes).required();
  Q_FIELD(captions);
  Q_FIELD(caption_accent);
  Q_FIELD(caption_style)
      .one_of(server::models::CAPTION_STYLES);
  Q_FIELD(caption_position);
  Q_FIELD(caption_base_color);
  Q_FIELD(caption_border_color);
  Q_FIELD(caption_font_family);
  Q_FIELD(caption_font_size);
  Q_FIELD(caption_font_weight);
  Q_FIELD(caption_text_transform);
  Q_FIELD(caption_outline_width);
  Q_FIELD(caption_letter_spacing);
  Q_FIELD(caption_highlight_box_color);
  Q_FIELD(caption_gradient_start_color);
  Q_FIELD(caption_gradient_end_color);
  Q_FIELD(caption_pop_direction);
  Q_FIELD(strict_pronunciation);
  Q_FIELD(mastering_target).one_of(server::models::MASTERING_TARGETS);
  Q_FIELD(upscale);
  Q_FIELD(interpolate_fps);
  Q_FIELD(generate_music);
  Q_FIELD(music_mood);
  Q_FIELD(setup_script);
  Q_FIELD(teardown_script);
  Q_FIELD(face);
  Q_FIELD(default_avatar_profile);
  Q_FIELD(audio_tracks);
  Q_FIELD(effects_tracks);
  Q_FIELD(base_color);
}

// Copies whatever timing members the held kind has and leaves the rest empty. A default blank
// scene gives trim_in 0.0 but no gap_fade_in, while a chapter marker gives no trim_in at all, so
// callers can tell a zero trim from a missing one.
SceneTiming scene_timing(const SceneRecord& scene) {
  return std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        SceneTiming t;
        // The branch has to be resolved at compile time: with an ordinary if, the member reads
        // would still be compiled for ChapterMarker and fail.
        if constexpr (has_cut_fields<T>) {
          t.transition_out = s.transition_out;
          t.start = s.start;
          t.trim_in = s.trim_in;
          t.trim_out = s.trim_out;
          t.transition_in = s.transition_in;
        }
        if constexpr (has_gap_fades<T>) {
          t.gap_fade_out = s.gap_fade_out;
          t.gap_fade_in = s.gap_fade_in;
        }
        return t;
      },
      scene);
}

// The reference points into the given scene, so it is valid only while that scene lives and keeps
// its current kind; do not keep the result of a call on a temporary.
const std::string& scene_id(const SceneRecord& scene) {
  // The spelled-out return type matters: without it the lambda would return a copy, and the
  // function would hand back a reference to a destroyed string.
  return std::visit([](const auto& s) -> const std::string& { return s.id; }, scene);
}

// Can differ from the record's kind, as when a stat card is held as a ScreenScene. The lifetime
// rule of scene_id applies here too.
const std::string& stored_scene_type(const SceneRecord& scene) {
  return std::visit([](const auto& s) -> const std::string& { return s.stored_type; }, scene);
}

json dump_scene(const SceneRecord& scene, bool exclude_none) {
  return base::record::dump_value(scene, exclude_none);
}

json timeline_scenes(const std::vector<SceneRecord>& scenes) {
  // Starts as an explicit array so that an empty scene list gives [] and not null.
  json out = json::array();
  // Every record yields one entry, chapter markers included, so entry i belongs to scenes[i].
  for (const auto& scene : scenes)
    out.push_back(domain::timeline::detail::_scene_timeline_dict(dump_scene(scene), stored_scene_type(scene)));
  return out;
}

}  // namespace marketing
