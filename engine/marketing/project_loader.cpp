/*
 * Turns one stored project into the MarketingScript a render works from. Loading first checks the
 * ids and the media the project names, so a refused project fails before anything is converted.
 * Scenes, audio tracks and effect clips are then converted in stored order, and the project-wide
 * settings are copied last. Effect clips depend on two things prepared beforehand: the hide
 * windows gathered from demo scenes, and a profile cache shared by the clips of one load. Missing
 * or empty character values are filled step by step from more general sources.
 */
#include "marketing/project_loader.h"

#include <cmath>
#include <iostream>
#include <map>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/text.h"
#include "marketing/assets.h"
#include "domain/rendering/file_names.h"
#include "domain/timeline/fields.h"
#include "server/media_references.h"
#include "server/projects.h"

namespace marketing {

using nlohmann::json;
namespace models = server::models;
namespace fields = domain::timeline::fields;
namespace projects = server::projects;

namespace {

// Effect-clip id -> hide windows its beats' zoom windows add.
using ZoomHides = std::map<std::string, std::vector<Span>>;

// Names resolve once per load: the catalogue is read from disk on every
// lookup, and projects name the same few profiles over and over.
class ProfileCache {
 public:
  // Only a reference to the lookup is kept, so the lookup must outlive the cache. Both functions
  // that build a cache make it a local and pass their own parameter, which satisfies this.
  explicit ProfileCache(const AvatarProfileLookup& lookup) : lookup_(lookup) {}
  // Returns a reference into the map or to the shared empty value. std::map never moves its
  // entries on insertion, so a caller may hold one profile while another is fetched; effect_clip
  // does so when fallback_with adds the default profile. A container that relocates its elements
  // would break that.
  const std::optional<json>& get(const std::optional<std::string>& name) {
    static const std::optional<json> none;
    if (!name || name->empty() || !lookup_) return none;
    auto it = found_.find(*name);
    if (it == found_.end()) {
      auto profile = lookup_(*name);
      // A profile that is not a JSON object is treated as no profile. The empty answer is stored
      // as well, so a name without a usable profile is looked up once per cache and not again for
      // each clip.
      if (profile && !profile->is_object()) profile.reset();
      it = found_.emplace(*name, std::move(profile)).first;
    }
    return it->second;
  }

 private:
  const AvatarProfileLookup& lookup_;
  std::map<std::string, std::optional<json>> found_;
};

// A value of the character chain: a non-empty text, else nothing.
std::optional<std::string> given(const std::optional<std::string>& value) {
  // An empty text counts as missing here, so that it cannot block the next source in the chain.
  return value && !value->empty() ? value : std::nullopt;
}

// A missing key, a value of another type and an empty text all give nothing, so a badly filled
// profile passes the choice on instead of throwing.
std::optional<std::string> profile_text(const std::optional<json>& profile, const char* key) {
  if (!profile) return std::nullopt;
  auto it = profile->find(key);
  if (it == profile->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Integers and fractions are both accepted, but a number written as text is not. Zero is a value
// like any other and is returned.
std::optional<double> profile_number(const std::optional<json>& profile, const char* key) {
  if (!profile) return std::nullopt;
  auto it = profile->find(key);
  if (it == profile->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Each field falls back on its own, so the result can mix sources. With voice "a" on the clip,
// voice "b" and face "f" on the project, and source "s" in the default profile, the result is "a",
// "f" and "s". A field that no source fills stays absent.
Character fallback_with(const Character& clip, const Character& project,
                        const std::optional<std::string>& default_avatar_profile, ProfileCache& profiles) {
  Character out{given(clip.voice), given(clip.face), given(clip.source)};
  if (!out.voice) out.voice = given(project.voice);
  if (!out.face) out.face = given(project.face);
  if (!out.source) out.source = given(project.source);
  // With all three fields filled the default profile is never asked for, which spares its lookup.
  if (out.voice && out.face && out.source) return out;
  const auto& profile = profiles.get(default_avatar_profile);
  if (!out.voice) out.voice = profile_text(profile, "voice");
  if (!out.face) out.face = profile_text(profile, "face");
  if (!out.source) out.source = profile_text(profile, "source");
  return out;
}

// ---- Scenes -----------------------------------------------------------------

template <class R>
concept HasGapFades = requires(R r) { r.gap_fade_out; };

// The stored type and the timing fields every record but the chapter marker
// takes from its stored scene.
template <class R, class M>
R with_timing(R record, const M& stored) {
  // The record is taken by value and returned, so each branch of scene_record can build its own
  // fields first and pass the record through here as its last step.
  record.stored_type = stored.type;
  record.transition_out = stored.transition_out;
  record.start = stored.start;
  record.trim_in = stored.trim_in;
  record.trim_out = stored.trim_out;
  record.transition_in = stored.transition_in;
  // Settled at compile time, so record types without gap fades can share this function. A record
  // that has gap_fade_out must also have gap_fade_in, and its stored model must have both, or the
  // code does not compile.
  if constexpr (HasGapFades<R>) {
    record.gap_fade_out = stored.gap_fade_out;
    record.gap_fade_in = stored.gap_fade_in;
  }
  return record;
}

// The third value is "left" for every scene. Effect clips do not pass through here and carry their
// own stored side.
std::optional<LowerThird> lower_third_of(const std::optional<models::LowerThird>& stored) {
  if (!stored) return std::nullopt;
  return LowerThird{stored->title, stored->subtitle, "left"};
}

// An empty list becomes absent, so readers of the record have a single form of "no windows" to
// test for.
std::optional<std::vector<Span>> spans_or_absent(std::vector<Span> spans) {
  if (spans.empty()) return std::nullopt;
  return spans;
}

// A key holding something other than text reads as absent, with no error.
std::optional<std::string> text_field(const json& obj, const char* key) {
  const json* v = fields::get(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A kept "clip" scene: its keys are read as loosely as they were stored.
ClipScene clip_scene(const models::RawSceneModel& raw) {
  const json& keys = raw.extra.get();
  ClipScene clip;
  clip.id = raw.id;
  clip.stored_type = raw.type;
  clip.path = text_field(keys, "path").value_or("");
  // The length is cut to whole seconds towards zero: 4.9 becomes 4. A missing key, or a value
  // to_number cannot read, gives 0.
  auto duration = fields::get(keys, "duration") ? fields::to_number(*fields::get(keys, "duration")) : std::nullopt;
  clip.duration = duration ? std::trunc(*duration) : 0.0;
  clip.transition_out = text_field(keys, "transition_out");
  // Without a stored start the record keeps its own default, so a missing start is not turned into
  // a number here.
  if (const json* start = fields::get(keys, "start")) clip.start = fields::to_number(*start);
  clip.trim_in = fields::lenient(fields::get(keys, "trim_in"));
  clip.trim_out = fields::lenient(fields::get(keys, "trim_out"));
  clip.transition_in = text_field(keys, "transition_in");
  clip.gap_fade_out = text_field(keys, "gap_fade_out");
  clip.gap_fade_in = text_field(keys, "gap_fade_in");
  return clip;
}

// The branch is picked at compile time for each stored model. An empty result tells the caller to
// leave the scene out, while a demo scene without choreography stops the whole load with an error.
std::optional<SceneRecord> scene_record(const models::AnySceneModel& stored) {
  return std::visit(
      [](const auto& s) -> std::optional<SceneRecord> {
        using M = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<M, models::TalkingHeadSceneModel>) {
          // Voice and face are taken as stored; the fallback to project and profile values is
          // applied to effect clips in this file, not to scenes.
          TalkingHeadScene r{.id = s.id, .text = base::trim(s.text), .voice = s.voice, .face = s.face,
                             .speed = s.speed, .duration = s.duration};
          r.pip_hide = spans_or_absent(s.pip_hide.value_or(std::vector<Span>{}));
          return with_timing(std::move(r), s);
        } else if constexpr (std::is_same_v<M, models::ScreenSceneModel>) {
          return with_timing(ScreenScene{.id = s.id, .screenshot = s.screenshot, .caption = s.caption,
                                         .asset_id = s.asset_id, .duration = s.duration, .animation = s.animation,
                                         .stat = s.stat, .lower_third = lower_third_of(s.lower_third)},
                             s);
        } else if constexpr (std::is_same_v<M, models::StatCardSceneModel>) {
          // A stat card shares the screen scene's record with a fixed entrance animation. The
          // stored type copied by with_timing is what still tells the two apart.
          return with_timing(ScreenScene{.id = s.id, .screenshot = s.screenshot, .caption = s.caption,
                                         .asset_id = s.asset_id, .duration = s.duration,
                                         .animation = "fade_in_slide_up", .stat = s.stat},
                             s);
        } else if constexpr (std::is_same_v<M, models::TitleCardSceneModel>) {
          return with_timing(TitleCardScene{.id = s.id, .product = s.product, .tagline = s.tagline,
                                            .duration = s.duration, .accent_color = s.accent_color},
                             s);
        } else if constexpr (std::is_same_v<M, models::OutroSceneModel>) {
          return with_timing(OutroScene{.id = s.id, .url = s.url, .tagline = s.tagline, .duration = s.duration,
                                        .product = s.product, .accent_color = s.accent_color, .emoji = s.emoji},
                             s);
        } else if constexpr (std::is_same_v<M, models::DemoSceneModel>) {
          // The stored form reads a missing choreography as "".
          if (!fields::truthy(&s.choreography.get()))
            throw base::ValueError("demo scene '" + s.id + "' has no choreography configured");
          // Reached only with a choreography that is not empty. Beats and zoom windows are turned
          // back into JSON, so the record does not depend on the stored model types.
          DemoScene r{.id = s.id, .choreography = s.choreography, .caption = s.caption, .duration = s.duration};
          for (const auto& beat : s.beats) r.beats.emplace_back(base::dump(beat, true));
          r.base_url = s.base_url;
          r.base_url_env = s.base_url_env;
          r.zoom_region = s.zoom_region;
          for (const auto& window : s.zoom_windows) r.zoom_windows.emplace_back(base::dump(window));
          r.lower_third = lower_third_of(s.lower_third);
          r.lower_third_exit_frame = s.lower_third_exit_frame;
          r.caption_start_frame = s.caption_start_frame;
          r.capture_mode = s.capture_mode;
          r.capture_nonce = s.capture_nonce;
          r.aspect_crops = s.aspect_crops;
          return with_timing(std::move(r), s);
        } else if constexpr (std::is_same_v<M, models::MediaCardSceneModel>) {
          // The label falls back to "b_roll" only when it is absent; a stored empty label is kept.
          return with_timing(MediaCardScene{.id = s.id, .path = s.path, .asset_id = s.asset_id, .audio = s.audio,
                                            .label = s.label.value_or("b_roll"), .duration = s.duration,
                                            .fade_in = s.fade_in, .fade_out = s.fade_out},
                             s);
        } else if constexpr (std::is_same_v<M, models::CustomSceneModel>) {
          return with_timing(CustomScene{.id = s.id, .composition = s.composition, .duration = s.duration}, s);
        } else if constexpr (std::is_same_v<M, models::BlankSceneModel>) {
          return with_timing(BlankScene{.id = s.id, .duration = s.duration}, s);
        } else if constexpr (std::is_same_v<M, models::ChapterMarkerSceneModel>) {
          // A marker bypasses with_timing and so carries no start, trims or transitions.
          return ChapterMarker{.id = s.id, .title = s.title, .stored_type = s.type};
        } else {
          // Forces a decision for every stored scene type: one added to the variant without a
          // branch above fails to compile here instead of being dropped at run time.
          static_assert(std::is_same_v<M, models::RawSceneModel>);
          // Raw scenes are those without a typed model. The clip segment is the one kind among
          // them that is still rendered.
          if (s.type == scene_types::CLIP_SEGMENT) return clip_scene(s);
          // A diagnostic for whoever reads the render's output; the render
          // goes on without the scene.
          std::cerr << "Unknown scene model type RawSceneModel (id=" << s.id << ") — skipped" << std::endl;
          return std::nullopt;
        }
      },
      stored);
}

// ---- Audio tracks -------------------------------------------------------------

// The active file of the library track the project owns for `track`, else of
// the library track it names.
std::optional<std::string> library_audio(const std::string& project_id, const models::AudioTrackModel& track) {
  // The project's own library track wins over the one the track names, even when both have an
  // active file.
  auto owned = projects::get_music_track_active_path(projects::project_owned_music_track_id(project_id, track.id));
  if (owned) return owned;
  // An empty track id is treated like an absent one, so no lookup is made with an empty name.
  if (track.music_track_id && !track.music_track_id->empty())
    return projects::get_music_track_active_path(*track.music_track_id);
  return std::nullopt;
}

// Picks the file a track plays. A "generated" track keeps that word as its source, with the
// library file only as fallback. Otherwise the stored source wins if it resolves to an existing
// file, then the library file; if neither is found, the stored source is passed on unchanged.
AudioTrack audio_track(const std::string& project_id, const fs::path& work, const models::AudioTrackModel& t) {
  // An empty anchor kind is read as "timeline"; the other anchor fields are copied as they are.
  AudioTrack out{.id = t.id, .source = t.source, .mood = t.mood, .music_track_id = t.music_track_id,
                 .start_at = t.start_at, .end_at = t.end_at,
                 .volume_db = t.volume_db, .fade_in = t.fade_in, .fade_out = t.fade_out,
                 .transition_in = t.transition_in, .transition_out = t.transition_out,
                 .duck_under_voice = t.duck_under_voice, .ducking = t.ducking, .trim_in = t.trim_in,
                 .trim_out = t.trim_out, .anchor_kind = t.anchor_kind.empty() ? "timeline" : t.anchor_kind,
                 .anchor_id = t.anchor_id, .anchor_marker = t.anchor_marker, .anchor_offset = t.anchor_offset};
  const std::string source = t.source.value_or("");
  auto library = library_audio(project_id, t);
  if (source == "generated") {
    out.fallback_source = library;
    return out;
  }
  if (!source.empty()) {
    fs::path resolved = resolve_media_asset(source, work);
    std::error_code ec;
    // The error_code form keeps an unreadable path from throwing: it counts as not existing, and
    // the library file gets its turn.
    if (!resolved.empty() && fs::exists(resolved, ec)) {
      out.source = resolved.string();
      return out;
    }
  }
  if (library) out.source = library;
  return out;
}

// ---- Effect clips -------------------------------------------------------------

ZoomHides zoom_hides(const std::vector<models::AnySceneModel>& scenes) {
  // Every effect id of a beat receives every hiding window of the same demo scene. With windows 2
  // to 4 (hiding) and 6 to 8 (not hiding), a beat naming "e1" adds only 2 to 4 for it. Two beats
  // naming "e1" add that window twice, as nothing is deduplicated.
  ZoomHides out;
  for (const auto& scene : scenes) {
    const auto* demo = std::get_if<models::DemoSceneModel>(&scene);
    if (!demo) continue;
    for (const auto& beat : demo->beats)
      for (const auto& effect_id : beat.effect_ids)
        for (const auto& window : demo->zoom_windows)
          if (window.pip_hide) out[effect_id].emplace_back(window.start, window.end);
  }
  return out;
}

// The character is settled in four steps: the clip's own values, the profile the clip names, the
// project's values, then the project's default profile. A clip without a voice whose profile says
// "v1" therefore keeps "v1" even when the project says "v2".
EffectClip effect_clip(const models::EffectClipModel& c, const models::ProjectData& project, const ZoomHides& hides,
                       ProfileCache& profiles) {
  const auto& profile = profiles.get(c.avatar_profile);
  Character character{given(c.voice), given(c.face), given(c.source)};
  if (!character.voice) character.voice = profile_text(profile, "voice");
  if (!character.face) character.face = profile_text(profile, "face");
  if (!character.source) character.source = profile_text(profile, "source");
  // Speed comes from the clip or its own profile only; the project and its default profile play no
  // part. A stored 0 counts as set.
  const std::optional<double> speed = c.speed ? c.speed : profile_number(profile, "speed");
  // The values found so far are passed as the clip's, so this step fills only the gaps they leave.
  character = fallback_with(character, {project.voice, project.face, project.source},
                            project.default_avatar_profile, profiles);

  EffectClip out{.id = c.id, .start = c.start, .duration = c.duration, .kind = c.kind, .composition = c.composition};
  const bool pip = c.kind == "talking_head_pip";
  // Set for every picture-in-picture clip, whereas the scene below is built only when text remains
  // after trimming. A clip may thus have a source scene id but no source scene.
  if (pip) out.source_scene_id = c.id;
  const std::string text = base::trim(c.text.value_or(""));
  if (pip && !text.empty())
    out.source_scene = TalkingHeadScene{.id = c.id, .text = text, .voice = character.voice, .face = character.face,
                                        .source = character.source, .speed = speed};
  // This is the text as stored, surrounding blanks included; only the source scene gets the
  // trimmed form.
  out.text = c.text;
  out.voice = character.voice;
  out.source = character.source;
  out.speed = speed;
  out.trim_in = c.trim_in;
  out.trim_out = c.trim_out;
  out.tail_hold_seconds = c.tail_hold_seconds;
  out.z_index = c.z_index;
  out.offset_x = c.offset_x;
  out.offset_y = c.offset_y;
  out.pip_size = c.pip_size;
  out.pip_background = c.pip_background;
  out.pip_shape = c.pip_shape;
  out.pip_corner_radius = c.pip_corner_radius;
  out.avatar_mode = c.avatar_mode;
  for (const auto& [aspect, placement] : c.layout_overrides)
    out.layout_overrides.emplace(aspect, base::JsonObject(base::dump(placement, true)));
  // The clip's own windows come first and those from demo zooms are appended, without sorting or
  // merging. Own window 1 to 2 plus zoom window 0 to 3 gives the list 1 to 2, 0 to 3, so readers
  // must not assume order or that windows do not overlap.
  std::vector<Span> hide = c.pip_hide.value_or(std::vector<Span>{});
  if (auto it = hides.find(c.id); it != hides.end()) hide.insert(hide.end(), it->second.begin(), it->second.end());
  out.pip_hide = spans_or_absent(std::move(hide));
  out.animation_in = c.animation_in;
  out.animation_out = c.animation_out;
  out.animation_duration = c.animation_duration;
  out.slide_fade_duration = c.slide_fade_duration;
  out.audio_pause_duration = c.audio_pause_duration;
  out.audio_fade_in_duration = c.audio_fade_in_duration;
  out.audio_fade_out_duration = c.audio_fade_out_duration;
  out.face = character.face;
  out.avatar_profile = c.avatar_profile;
  out.lower_third_title = c.lower_third_title;
  out.lower_third_subtitle = c.lower_third_subtitle;
  out.lower_third_side = c.lower_third_side;
  out.lower_third_accent = c.lower_third_accent;
  out.lower_third_bg_color = c.lower_third_bg_color;
  out.lower_third_bg_opacity = c.lower_third_bg_opacity;
  out.locked = c.locked.value_or(false);
  return out;
}

// Renders name folders and files after these ids ("work/<scene id>",
// "effect_<clip id>_*", "music_<track id>.wav"); a stored document must not
// lead a render out of its folders.
void check_ids(const models::ProjectData& project) {
  // The calls are made for their refusal alone and the results are dropped. This must run before
  // the ids are used in any path.
  for (const auto& scene : project.scenes) domain::rendering::usable_file_name(models::scene_id(scene));
  for (const auto& clip : project.effects_tracks) domain::rendering::usable_file_name(clip.id);
  for (const auto& track : project.audio_tracks) domain::rendering::usable_file_name(track.id);
}

// A confined engine's render reads no file outside the allowed folders, and
// its captures open no local file, whatever a stored document (saved before
// the engine was confined, or since its own copy of a file went) names.
void check_media(const std::string& project_id, const models::ProjectData& project) {
  namespace mr = server::media_references;
  // Only the first refusal is reported, and its message becomes the text of the error raised.
  if (auto refusal = mr::first_refused(project, projects::get_assets_dir(project_id)))
    throw base::ValueError(refusal->message);
}

std::string or_default(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

}  // namespace

// Gives callers outside this file the same chain that effect clips use. Its cache lasts for one
// call, so repeated calls look the default profile up again.
Character _apply_project_character_fallback(const Character& clip, const Character& project,
                                            const std::optional<std::string>& default_avatar_profile,
                                            const AvatarProfileLookup& profiles) {
  ProfileCache cache(profiles);
  return fallback_with(clip, project, default_avatar_profile, cache);
}

MarketingScript load_project_script(const std::string& project_id) {
  return load_project_script(project_id, catalog_avatar_profiles());
}

// Taking the lookup as a parameter lets a caller supply profiles from elsewhere than the
// catalogue.
MarketingScript load_project_script(const std::string& project_id, const AvatarProfileLookup& lookup) {
  const models::ProjectData p = projects::load_project(project_id);
  check_ids(p);
  check_media(project_id, p);
  // The script carries the project's display name, not its id; the id is needed only here, for
  // finding folders and library tracks.
  MarketingScript script{.project = p.meta.name, .voice = p.voice, .source = p.source, .music = p.music,
                         .music_volume_db = p.music_volume_db, .output_resolution = p.output_resolution};
  for (const auto& stored : p.scenes) {
    // A skipped scene leaves no placeholder, so positions in the script can differ from those in
    // the stored project. Match scenes by id, not by index.
    if (auto record = scene_record(stored)) script.scenes.push_back(std::move(*record));
    std::visit(
        [&](const auto& s) {
          // Models without a duration_anchor field are passed over at compile time. An absent
          // anchor compares unequal to "fixed", so only scenes that say so explicitly are listed.
          if constexpr (requires { s.duration_anchor; })
            if (s.duration_anchor == std::optional<std::string>("fixed")) script.fixed_length_scenes.insert(s.id);
        },
        stored);
  }

  // Sources of audio tracks are resolved against this folder.
  const fs::path work = projects::_project_dir(project_id) / "work";
  for (const auto& track : p.audio_tracks) script.audio_tracks.push_back(audio_track(project_id, work, track));

  // Needs all scenes at once, because a demo scene anywhere in the project can hide any clip; it
  // must be complete before the first clip is converted.
  const ZoomHides hides = zoom_hides(p.scenes);
  ProfileCache profiles(lookup);
  for (const auto& clip : p.effects_tracks) script.effects_tracks.push_back(effect_clip(clip, p, hides, profiles));

  script.captions = p.captions;
  // The accent, the mastering target and the base colour get a default when stored empty. The
  // other settings here are copied unchanged, so an empty value among them reaches the render as
  // it is.
  script.caption_accent = or_default(p.caption_accent, "#22d3ee");
  script.caption_style = p.caption_style;
  script.caption_position = p.caption_position;
  script.caption_base_color = p.caption_base_color;
  script.caption_border_color = p.caption_border_color;
  script.caption_font_family = p.caption_font_family;
  script.caption_font_size = p.caption_font_size;
  script.caption_font_weight = p.caption_font_weight;
  script.caption_text_transform = p.caption_text_transform;
  script.caption_outline_width = p.caption_outline_width;
  script.caption_letter_spacing = p.caption_letter_spacing;
  script.caption_highlight_box_color = p.caption_highlight_box_color;
  script.caption_gradient_start_color = p.caption_gradient_start_color;
  script.caption_gradient_end_color = p.caption_gradient_end_color;
  script.caption_pop_direction = p.caption_pop_direction;
  script.strict_pronunciation = p.strict_pronunciation;
  script.mastering_target = or_default(p.mastering_target, "standalone");
  script.setup_script = p.setup_script;
  script.teardown_script = p.teardown_script;
  script.face = p.face;
  script.default_avatar_profile = p.default_avatar_profile;
  script.base_color = or_default(p.base_color, "black");
  return script;
}

}  // namespace marketing
