// Scene, speech and music key builders.
#include "marketing/scene_keys.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/hashing.h"
#include "base/json_text.h"
#include "base/numbers.h"
#include "base/record.h"
#include "marketing/assets.h"
#include "marketing/avatar_inputs.h"
#include "marketing/capture_documents.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/input_signatures.h"
#include "domain/timeline/positions.h"
#include "pellowin_core/settings.h"
#include "server/db.h"

namespace marketing {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using domain::rendering::_file_sig;
using domain::rendering::_scene_cache_key;

// A music length within 0.05 s of this stays out of the track's key, so a new value here changes
// which keys carry a duration.
constexpr double DEFAULT_TAKE_SECONDS = 18.0;
constexpr const char* MUSIC_MODEL = "facebook/musicgen-small";

template <typename T>
json opt(const std::optional<T>& value) {
  // An absent value is kept as null, so its field stays in the key and absent differs from an
  // empty string.
  return value ? json(*value) : json(nullptr);
}

json lower_third_sig(const std::optional<LowerThird>& lt) {
  if (!lt) return nullptr;
  return domain::rendering::_lt_sig(json{{"title", lt->title}, {"subtitle", opt(lt->subtitle)}, {"side", lt->side}});
}

// Keeps members in the order they are listed, so moving a field in the media_card or clip key
// changes the key text.
std::string plain_text(const ordered_json& value) { return base::dumps(value); }

// Sorted members give the same text for the same content, whatever order it was stored in.
std::string sorted_text(const json& value) { return base::dumps(value, {.sort_keys = true}); }

// Hashes the inline choreography and keeps the first 12 hex digits. Only an object or array is
// accepted; a string or null throws, so building a demo key can fail here.
std::string choreography_signature(const DemoScene& scene) {
  const json& choreo = scene.choreography.get();
  if (!choreo.is_object() && !choreo.is_array())
    throw base::ValueError("Demo scene '" + scene.id +
                           "' must store choreography inline in SQL; file-backed choreography is migration-only");
  return base::sha1_hex(sorted_text(choreo)).substr(0, 12);
}

// "{id}:{updated_at}:{sha1(content)[:12]}" of the capture document the scene's
// page is, or null for a live address.
json capture_document_signature(const DemoScene& scene) {
  // The scene's own base_url wins; the one inside the choreography is used only when the scene's
  // is absent or empty.
  std::string base = scene.base_url.value_or("");
  const json& choreo = scene.choreography.get();
  if (base.empty() && choreo.is_object()) {
    auto it = choreo.find("base_url");
    if (it != choreo.end() && it->is_string()) base = it->get<std::string>();
  }
  const auto signature = _capture_document_signature(base);
  return signature ? json(*signature) : json(nullptr);
}

// Shared by the talking head, audio and voiceover keys, so a field added or changed here gives all
// of them new values. The text goes in as _pronounce_for_voice returns it, so a different
// pronunciation also means a different key.
json talking_head_inputs(const TalkingHeadScene& scene, const EffectiveAvatarInputs& in) {
  return json{{"text", _pronounce_for_voice(scene.text, in.voice.name)},
              {"voice_name", in.voice.name},
              {"voice_ckpt", _file_sig(in.voice.checkpoint)},
              {"ref_audio", in.voice.ref_audio ? _file_sig(*in.voice.ref_audio) : json(nullptr)},
              {"tts_speed", in.tts_speed},
              {"tts_nfe", in.tts_nfe},
              {"tts_device", in.tts_device}};
}

// An explicit null counts as not set. The pointer leads into doc, so it is valid only while doc
// lives unchanged.
const json* setting_in(const json& doc, const char* name) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  return it == doc.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

// Resolves without a source name, so the script's source has no part in a speech key. The result
// has no "kind" yet; each caller adds its own to keep its keys apart.
json _audio_cache_inputs(const TalkingHeadScene& scene, const std::optional<std::string>& voice) {
  return talking_head_inputs(scene, _resolve_effective_avatar_inputs(scene, voice, std::nullopt));
}

std::string _title_card_cache_key(const TitleCardScene& s) {
  return _scene_cache_key({{"kind", "title_card"},
                           {"product", s.product},
                           {"tagline", s.tagline},
                           {"accent_color", opt(s.accent_color)},
                           {"duration", s.duration}});
}

std::string _outro_cache_key(const OutroScene& s) {
  return _scene_cache_key({{"kind", "outro"},
                           {"url", s.url},
                           {"tagline", s.tagline},
                           {"product", s.product},
                           {"accent_color", opt(s.accent_color)},
                           {"emoji", opt(s.emoji)},
                           {"duration", s.duration}});
}

// A library asset wins over the screenshot file and is the only case with a content hash. With
// neither set the path is empty and nothing is thrown, unlike in _media_card_source.
std::pair<fs::path, json> _screen_source(const ScreenScene& scene, const fs::path& assets_dir) {
  if (scene.asset_id && !scene.asset_id->empty()) {
    auto lib = resolve_library_media_asset(*scene.asset_id, "image");
    return {lib.path, lib.content_hash};
  }
  if (scene.screenshot.empty()) return {fs::path(), nullptr};
  return {assets_dir / scene.screenshot, nullptr};
}

std::string _screen_cache_key(const ScreenScene& s, const fs::path& assets_dir, const std::string& accent) {
  auto [source, hash] = _screen_source(s, assets_dir);
  json in{{"kind", "screen"},
          {"screenshot", s.screenshot},
          {"asset_id", opt(s.asset_id)},
          {"asset_hash", hash},
          {"screenshot_sig", _file_sig(source)},
          {"caption", s.caption},
          {"duration", s.duration},
          {"animation", s.animation},
          {"stat", opt(s.stat)},
          {"lower_third", lower_third_sig(s.lower_third)},
          {"bundle", domain::rendering::_remotion_bundle_sig()}};
  // Left out at the default, so a scene with the default accent has the same key as if this field
  // did not exist.
  if (accent != DEFAULT_KEY_ACCENT) in["accent"] = accent;
  return _scene_cache_key(in);
}

std::string _demo_cache_key(const DemoScene& s, const std::string& accent, const std::string& resolution) {
  // Done first, so a scene without inline choreography throws before anything else is looked up.
  auto choreo_sig = choreography_signature(s);
  // An array keeps the order of the windows, so swapping two of them gives a new key.
  json windows = json::array();
  for (const auto& w : s.zoom_windows) windows.push_back(w.get());
  // The choreography signature goes in under two names; dropping either one would change every
  // demo key.
  json in{{"kind", "demo"},
          {"choreography", choreo_sig},
          {"choreo_sig", choreo_sig},
          {"base_url", opt(s.base_url)},
          {"base_url_env", opt(s.base_url_env)},
          {"capture_document_sig", capture_document_signature(s)},
          {"caption", s.caption},
          {"zoom_region", s.zoom_region ? json(*s.zoom_region) : json(nullptr)},
          {"zoom_windows", windows},
          {"lower_third", lower_third_sig(s.lower_third)},
          {"capture_mode", s.capture_mode},
          {"capture_nonce", s.capture_nonce},
          {"aspect_crops", s.aspect_crops.empty() ? json::object() : json(s.aspect_crops)},
          {"bundle", domain::rendering::_remotion_bundle_sig()}};
  // These four fields join only when they differ from their default, so scenes that do not use
  // them keep their keys. Adding one without its condition would change the key of every demo
  // scene.
  if (s.caption_start_frame != 0) in["caption_start_frame"] = s.caption_start_frame;
  // The exit frame counts only together with a lower third; without one, changing it leaves the
  // key alone.
  if (s.lower_third && s.lower_third_exit_frame) in["lower_third_exit_frame"] = *s.lower_third_exit_frame;
  if (accent != DEFAULT_KEY_ACCENT) in["accent"] = accent;
  if (resolution != DEFAULT_DEMO_RESOLUTION) in["resolution"] = resolution;
  return _scene_cache_key(in);
}

std::string _talking_head_cache_key(const TalkingHeadScene& scene, const std::optional<std::string>& voice,
                                    const std::optional<std::string>& source_name) {
  // eff.source is dereferenced below without a check, and eff.face too for a video source, so this
  // code relies on the call to fill them in or throw.
  auto eff = _resolve_effective_avatar_inputs(scene, voice, source_name, true);
  json in = talking_head_inputs(scene, eff);
  in["kind"] = "talking_head";
  in["source_name"] = opt(source_name);
  in["source"] = _file_sig(eff.source->path);
  in["source_mode"] = eff.source->media_type;
  // Lip sync values matter for a video source only; for other media types a change to them leaves
  // the key as it is.
  if (eff.source->media_type == "video") {
    const json& face = eff.face->settings.get();
    auto lipsync = eff.settings.find("musetalk");
    // Looks a value up in the "musetalk" settings and gives the fallback when that block or the
    // name in it is missing.
    auto lipsync_default = [&](const char* name, json fallback) -> json {
      if (lipsync == eff.settings.end() || !lipsync->is_object()) return fallback;
      auto it = lipsync->find(name);
      return it == lipsync->end() ? fallback : json(*it);
    };
    // The face's own setting comes first, then the musetalk block, then the fixed fallback. With a
    // null batch_size on the face and 4 in the block the key gets 4; with neither it gets 8.
    const json* parsing = setting_in(face, "parsing_mode");
    const json* batch = setting_in(face, "batch_size");
    in["unet"] = _file_sig(eff.face->unet);
    in["parsing_mode"] = parsing ? *parsing : lipsync_default("parsing_mode", "jaw");
    in["batch_size"] = batch ? *batch : lipsync_default("batch_size", 8);
    // The same for every video source, yet part of the hashed input, so removing it would change
    // all those keys.
    in["enhance_face"] = true;
  }
  return _scene_cache_key(in);
}

std::string _audio_cache_key(const TalkingHeadScene& scene, const std::optional<std::string>& voice) {
  json in = _audio_cache_inputs(scene, voice);
  in["kind"] = "audio";
  return _scene_cache_key(in);
}

// Dresses a voiceover clip as a talking head scene so that both take the same path to their speech
// inputs. The clip's own voice wins over the project's.
TalkingHeadScene _voiceover_as_scene(const EffectClip& clip, const std::optional<std::string>& project_voice) {
  TalkingHeadScene scene;
  scene.id = clip.id;
  std::string text = clip.text.value_or("");
  auto a = text.find_first_not_of(" \t\r\n\f\v");
  auto b = text.find_last_not_of(" \t\r\n\f\v");
  // "  Hi \n" has a = 2 and b = 3, which leaves "Hi". Text of nothing but whitespace finds no
  // first character and becomes empty, so padding around the text does not change the key.
  scene.text = a == std::string::npos ? "" : text.substr(a, b - a + 1);
  scene.voice = clip.voice ? clip.voice : project_voice;
  scene.speed = clip.speed;
  return scene;
}

std::string _voiceover_audio_cache_key(const EffectClip& clip, const std::optional<std::string>& voice) {
  return _voiceover_audio_cache_keys(clip, voice).first;
}

// Returns two keys over the same inputs that differ only in "kind". The second equals what
// _audio_cache_key gives for a talking head scene with those inputs, so a caller can also
// recognise speech stored under that key.
std::pair<std::string, std::string> _voiceover_audio_cache_keys(const EffectClip& clip,
                                                                const std::optional<std::string>& voice) {
  json in = _audio_cache_inputs(_voiceover_as_scene(clip, voice), voice);
  json legacy = in;
  in["kind"] = "voiceover_audio";
  legacy["kind"] = "audio";
  return {_scene_cache_key(in), _scene_cache_key(legacy)};
}

// Built on the signature of the speech file rather than on the clip's text, so new speech also
// means a new carrier. A duration of 0 goes in as null, meaning none was declared.
std::string _voiceover_carrier_cache_key(const EffectClip& clip, const fs::path& speech_file,
                                         const std::string& resolution) {
  return _scene_cache_key({{"kind", "voiceover_carrier"},
                           {"source", _file_sig(speech_file)},
                           {"resolution", resolution},
                           {"trim_in", clip.trim_in},
                           {"trim_out", clip.trim_out},
                           {"declared_duration", clip.duration ? json(clip.duration) : json(nullptr)}});
}

// A library asset wins over the path and is the only case with a content hash. When neither is set
// this throws, so no key is ever built for a card without media.
std::pair<fs::path, json> _media_card_source(const MediaCardScene& scene, const fs::path& work) {
  if (scene.asset_id && !scene.asset_id->empty()) {
    auto lib = resolve_library_media_asset(*scene.asset_id, "video");
    return {lib.path, lib.content_hash};
  }
  // A path of spaces alone counts as not set.
  if (scene.path.find_first_not_of(" \t\r\n") == std::string::npos)
    throw FileNotFoundError("media_card scene '" + scene.id +
                            "' has no media selected (neither asset_id nor path is set)");
  return {resolve_media_asset(scene.path, work), nullptr};
}

// The key is the readable JSON text itself, not a result of _scene_cache_key. Changing "v" gives
// every media card a new key.
std::string _media_card_cache_key(const MediaCardScene& s, const fs::path& work) {
  auto [source, hash] = _media_card_source(s, work);
  return plain_text(ordered_json{{"kind", "media_card"},
                                 {"v", 2},
                                 {"src", _file_sig(source)},
                                 {"asset_id", opt(s.asset_id)},
                                 {"asset_hash", hash},
                                 {"duration", s.duration},
                                 {"fade_in", s.fade_in},
                                 {"fade_out", s.fade_out}});
}

// Only the resolved file's signature comes from the scene; its other fields do not reach the key.
std::string _clip_cache_key(const ClipScene& s, const fs::path& work) {
  return plain_text(
      ordered_json{{"kind", "clip"}, {"v", 2}, {"src", _file_sig(resolve_media_asset(s.path, work))}});
}

std::string _blank_scene_cache_key(const BlankScene& s, const std::string& resolution) {
  return _scene_cache_key({{"kind", "blank_scene"}, {"duration", s.duration}, {"resolution", resolution}});
}

// The later of the end of the assembled scenes and the end of the last effect clip, or nullopt
// when there is neither. With 20 s of scenes, a clip at 18 lasting 5 s moves the end to 23.
std::optional<double> _timeline_end(const std::vector<SceneRecord>& scenes, const std::vector<EffectClip>& effects) {
  std::optional<double> end;
  double assembled = domain::timeline::timeline_duration(timeline_scenes(scenes));
  if (assembled > 0) end = assembled;
  for (const auto& clip : effects) {
    // A clip without a positive length has no end of its own and cannot extend the timeline.
    if (clip.duration <= 0) continue;
    double e = clip.start + clip.duration;
    if (!end || e > *end) end = e;
  }
  return end;
}

// Tries the track's own end, then the end of the timeline, then the default from the settings.
// With a start of 5, an end_at of 40 and a timeline of 30 the end is cut to 30, which gives 25 s.
double _music_track_duration(const AudioTrack& track, const std::vector<SceneRecord>& scenes,
                             const std::vector<EffectClip>& effects) {
  double start = track.start_at;
  auto end_of_timeline = _timeline_end(scenes, effects);
  if (track.end_at) {
    double end = *track.end_at;
    // The cut applies only when the timeline reaches past the start. A track from 35 to 40 on a 30
    // s timeline keeps its 5 s instead of going negative.
    if (end_of_timeline && *end_of_timeline > start) end = std::min(end, *end_of_timeline);
    if (end - start > 0) return end - start;
  }
  // Also reached when end_at is not after the start: a start of 5 with an end_at of 3 on a 30 s
  // timeline gives 25 s.
  if (end_of_timeline && *end_of_timeline > start) return *end_of_timeline - start;
  return pellowin_core::music_settings([] { return server::get_db(); }).default_take_seconds;
}

// The length follows from the scenes and effects, so editing the timeline can change a track's key
// though the track itself is untouched. The id is part of it, so two tracks with the same mood do
// not share a key.
std::string _music_track_cache_key(const AudioTrack& track, const std::vector<SceneRecord>& scenes,
                                   const std::vector<EffectClip>& effects, std::optional<int> seed) {
  json in{{"kind", "music_track"}, {"id", track.id}, {"mood", opt(track.mood)}, {"model", MUSIC_MODEL}};
  if (seed) in["seed"] = *seed;
  double take = _music_track_duration(track, scenes, effects);
  // 18.04 s is close enough to the default to stay out, while 18.1 s goes in. Rounding to two
  // places keeps tiny timing differences from making new keys.
  if (std::abs(take - DEFAULT_TAKE_SECONDS) > 0.05) in["duration"] = base::round_half_even(take, 2);
  return _scene_cache_key(in);
}

// Compares the key computed now with the one kept beside the wav file. A failure on the way, even
// in building the key, reads as "stale", so one bad track cannot break a status query.
std::string _music_track_status(const AudioTrack& track, const fs::path& work, const std::vector<SceneRecord>& scenes,
                                const std::vector<EffectClip>& effects) {
  try {
    auto key = _music_track_cache_key(track, scenes, effects);
    auto decision = domain::rendering::resolve_cache_decision(work / ("music_" + track.id + ".wav"),
                                                      work / (".music_" + track.id + "_cache_key"), key);
    return decision.state() == domain::rendering::CacheDecisionState::cached ? "cached" : "stale";
  } catch (const std::exception&) {
    return "stale";
  }
}

double _continuation_threshold() {
  return pellowin_core::music_settings([] { return server::get_db(); }).continuation_threshold_seconds;
}

// Describes a custom scene as JSON instead of hashing it into a key. Without a composition row the
// signature is null, which differs from the hash of any row.
json _custom_scene_provenance(const CustomScene& scene, const std::string& resolution,
                              const std::optional<json>& composition_row) {
  return json{{"composition", scene.composition},
              {"composition_sig", composition_row ? json(base::sha1_hex(sorted_text(*composition_row)))
                                                  : json(nullptr)},
              {"duration", scene.duration},
              {"resolution", resolution}};
}

// Picks the key builder by scene type and adds what a scene does not hold itself: accent,
// resolution, voice and source from the script, plus the two folders. std::visit needs a call
// operator for every type in the variant, so a new scene type does not compile until it is given
// one here.
std::optional<std::string> _compute_cache_key_for_scene(const SceneRecord& scene, const MarketingScript& script,
                                                        const fs::path& assets_dir, const fs::path& work) {
  struct Route {
    const MarketingScript& script;
    const fs::path& assets_dir;
    const fs::path& work;
    std::optional<std::string> operator()(const TitleCardScene& s) const { return _title_card_cache_key(s); }
    std::optional<std::string> operator()(const OutroScene& s) const { return _outro_cache_key(s); }
    std::optional<std::string> operator()(const ScreenScene& s) const {
      return _screen_cache_key(s, assets_dir, script.caption_accent);
    }
    std::optional<std::string> operator()(const DemoScene& s) const {
      return _demo_cache_key(s, script.caption_accent, script.output_resolution);
    }
    std::optional<std::string> operator()(const TalkingHeadScene& s) const {
      return _talking_head_cache_key(s, script.voice, script.source);
    }
    std::optional<std::string> operator()(const MediaCardScene& s) const { return _media_card_cache_key(s, work); }
    std::optional<std::string> operator()(const ClipScene& s) const { return _clip_cache_key(s, work); }
    std::optional<std::string> operator()(const BlankScene& s) const {
      return _blank_scene_cache_key(s, script.output_resolution);
    }
    // No key is an answer here, not an error: callers must handle nullopt for custom scenes, which
    // _custom_scene_provenance describes instead.
    std::optional<std::string> operator()(const CustomScene&) const { return std::nullopt; }
    // This type and ChapterMarker have no key builder, so asking for their key throws; callers
    // have to filter them out or catch the error.
    std::optional<std::string> operator()(const LowerThirdScene&) const {
      throw base::ValueError("Unknown scene type: LowerThirdScene");
    }
    std::optional<std::string> operator()(const ChapterMarker&) const {
      throw base::ValueError("Unknown scene type: ChapterMarker");
    }
  };
  return std::visit(Route{script, assets_dir, work}, scene);
}

}  // namespace marketing
