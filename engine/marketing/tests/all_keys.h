/*
 * Computes the cache keys and provenance texts of a whole script in one pass. all_keys lays out
 * the timeline, then walks scenes, audio tracks and effect clips, filling the result map and the
 * assembly arguments as it goes. The assembly key is made from those arguments and then feeds the
 * effects composite key, so that order matters. Small files written once under the work folder
 * take the place of rendered media, while compositions are looked up in the store, so the result
 * also depends on what the store holds.
 */
#pragma once
// Every key and provenance of one render model, by name ("scene:<id>",
// "audio:<id>", "assembly", "edge_fades", "effects_comp", ...), over fixed
// segment, master and speech files: what a status poll computes. Shared by
// the key mutation test and the key benchmark.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "marketing/assembly_keys.h"
#include "marketing/effect_keys.h"
#include "marketing/effects_composite.h"
#include "domain/rendering/cache_keys.h"
#include "marketing/scene_keys.h"
#include "domain/timeline/positions.h"
#include "server/compositions_store.h"

namespace keys_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace marketing;

// An existing file is returned as it is, even when `content` differs, so repeated calls over one
// work folder keep its bytes and modification time. The temporary stream closes at the end of its
// statement, before the path reaches a key function.
inline fs::path fixed_file(const fs::path& path, const std::string& content) {
  if (!fs::exists(path)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  return path;
}

// The narration the captions burn and the transcript signs: each spoken
// scene and narrated clip with its text and timeline window.
inline json narration_of(const MarketingScript& script, const domain::timeline::SceneTimes& starts) {
  // Starts as an array so that a script without speech yields [] and not null.
  json out = json::array();
  // at() throws std::out_of_range for a spoken scene without a computed start; an unset duration
  // counts as 0.
  for (const auto& scene : script.scenes)
    if (const auto* th = std::get_if<TalkingHeadScene>(&scene))
      out.push_back({{"text", th->text}, {"start", starts.at(th->id)}, {"duration", th->duration.value_or(0.0)}});
  // Clips follow the scenes in script order, not by time. Trims shorten the window but leave its
  // start alone: start 4, duration 5 and trims of 0.5 and 1 give 3.5 seconds from 4.
  for (const auto& clip : script.effects_tracks)
    if (clip.kind == "voiceover" || clip.kind == "talking_head_pip")
      out.push_back({{"text", clip.text.value_or("")},
                     {"start", clip.start},
                     {"duration", clip.duration - clip.trim_in - clip.trim_out}});
  return out;
}

inline std::map<std::string, std::string> all_keys(const MarketingScript& script, const fs::path& work,
                                                   const fs::path& assets_dir) {
  std::map<std::string, std::string> keys;
  const json timeline = timeline_scenes(script.scenes);
  const auto starts = domain::timeline::compute_scene_starts(timeline);
  const auto gaps = domain::timeline::resolved_gaps(timeline);
  const fs::path master = fixed_file(work / "fixed" / "master.mkv", "master");
  const fs::path speech = fixed_file(work / "fixed" / "speech.wav", "speech");

  AssemblyArgs args;
  args.resolution = script.output_resolution;
  args.music_volume_db = script.music_volume_db;
  for (const auto& scene : script.scenes) {
    const std::string& id = scene_id(scene);
    // Leaving before any push keeps the per-scene lists of `args` in step, with one entry for each
    // scene that is not a marker.
    if (std::holds_alternative<ChapterMarker>(scene)) continue;  // no segment, no key
    if (auto key = _compute_cache_key_for_scene(scene, script, assets_dir, work)) keys["scene:" + id] = *key;
    if (const auto* th = std::get_if<TalkingHeadScene>(&scene)) keys["audio:" + id] = _audio_cache_key(*th, script.voice);
    if (const auto* custom = std::get_if<CustomScene>(&scene)) {
      // A composition absent from the store still gets a provenance entry, built from nullopt; an
      // effect clip further down gets no entry in that case.
      auto row = server::compositions_store::get_composition(custom->composition);
      keys["provenance:" + id] = base::dumps(_custom_scene_provenance(
          *custom, script.output_resolution, row ? std::optional<json>(json(*row)) : std::nullopt));
    }
    auto timing = scene_timing(scene);
    args.segments.push_back(fixed_file(work / "fixed" / (id + ".mp4"), "segment " + id));
    args.segment_types.push_back(stored_scene_type(scene));
    const auto* th = std::get_if<TalkingHeadScene>(&scene);
    args.pip_hide.push_back(th ? th->pip_hide : std::nullopt);
    args.transitions.push_back(timing.transition_out);
    args.transition_ins.push_back(timing.transition_in);
    args.gaps.push_back(gaps.count(id) ? gaps.at(id) : 0.0);
    args.trims.emplace_back(timing.trim_in.value_or(0.0), timing.trim_out.value_or(0.0));
    args.gap_fades_out.push_back(timing.gap_fade_out);
    args.gap_fades_in.push_back(timing.gap_fade_in);
  }
  for (const auto& track : script.audio_tracks) {
    // A generated track points at its music file in the work folder, which is not created here;
    // any other uses its own source, or an empty path when that is unset.
    bool generated = track.source == "generated";
    if (generated) keys["music:" + track.id] = _music_track_cache_key(track, script.scenes, script.effects_tracks);
    fs::path source = generated ? work / ("music_" + track.id + ".wav") : fs::path(track.source.value_or(""));
    args.audio_tracks.push_back({track, source});
  }
  const auto assembly = _assembly_cache_key(_assembly_inputs(args));
  keys["assembly"] = assembly;
  for (const auto& clip : script.effects_tracks) {
    if (clip.kind == "voiceover") {
      keys["vo_audio:" + clip.id] = _voiceover_audio_cache_key(clip, script.voice);
      keys["vo_carrier:" + clip.id] = _voiceover_carrier_cache_key(clip, speech, script.output_resolution);
    } else if (clip.kind == "talking_head_pip") {
      keys["pip:" + clip.id] = base::dumps(_pip_effect_provenance(clip, script.output_resolution));
    } else if (clip.kind == "composition" && clip.composition) {
      if (auto row = server::compositions_store::get_composition(*clip.composition))
        keys["effect:" + clip.id] = _composition_effect_cache_key(clip, json(*row));
    }
  }
  std::optional<fs::path> music;
  if (script.music) music = fs::path(*script.music);
  keys["effects_comp"] =
      _effects_composite_cache_key(script.effects_tracks, work, assembly, music, script.music_volume_db);

  const json narration = narration_of(script, starts);
  // The caption, post, mastering and preview keys all take the same fixed master, so a script
  // change reaches them only through their other arguments, not through a new assembly key.
  keys["caption"] = _caption_master_cache_key(master, narration, std::nullopt, caption_look(script));
  const auto timing_signature = domain::rendering::_scene_cache_key(
      {{"output_resolution", script.output_resolution}, {"narration_timing", narration}});
  keys["transcript"] = _transcript_cache_key(narration, timing_signature);
  // A frame rate of 0 or less is passed as nullopt, while 60 is passed as 60.
  keys["post"] = _post_master_cache_key(master, script.upscale,
                                        script.interpolate_fps > 0 ? std::optional<int>(script.interpolate_fps)
                                                                   : std::nullopt,
                                        script.output_resolution, {});
  keys["mastering"] = _final_mastering_cache_key(master, {{"target", script.mastering_target}});
  keys["preview"] = _preview_cache_key(master, script.output_resolution);
  return keys;
}

}  // namespace keys_test
