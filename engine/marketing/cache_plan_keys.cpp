/*
 * Rebuilds, from a script and the files in its work folder, the cache keys of the assembled
 * master, the effects composite and the stages that finish it. The assembly key is an input of the
 * effects key, which computes it when the caller passes none. The finishing keys form a separate
 * chain that starts at the effects master file and needs the probed length of each scene segment.
 * Inputs must be gathered here just as a render gathers them, since a difference in one of them
 * gives a key that never matches. No state is kept between calls.
 */
#include "marketing/cache_plan_keys.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "marketing/assembly_keys.h"
#include "marketing/effects_composite.h"
#include "marketing/narration.h"
#include "marketing/pipeline.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/media_probe.h"
#include "domain/timeline/positions.h"
#include "server/models/render_profiles.h"
#include "server/music/video_post.h"

namespace marketing {

namespace r = domain::rendering;
using nlohmann::json;

namespace {

// Talking heads resolve to the sibling folder "work" whatever the name of `work`: with `p/work_a`,
// talking head `h` is `p/work/h/segment.mp4`, while another scene `s` is `p/work_a/s/segment.mp4`.
// `work` must not end in a separator, or parent_path() would drop just that separator.
fs::path segment_of(const SceneRecord& scene, const fs::path& work) {
  const bool talking = std::holds_alternative<TalkingHeadScene>(scene);
  return (talking ? work.parent_path() / "work" : work) / scene_id(scene) / "segment.mp4";
}

// Takes the error_code overload so that an unreadable path counts as no file instead of throwing.
bool cache_plan_keys_is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A generated track plays its take in `work` once made, else its library
// fallback; tracks whose source is no existing file are not mixed.
std::vector<AssemblyTrack> playable_tracks(const MarketingScript& script, const fs::path& work) {
  std::vector<AssemblyTrack> kept;
  // Copied on purpose: the source is rewritten below and the caller's script has to stay as it
  // was.
  for (AudioTrack track : script.audio_tracks) {
    if (track.source == "generated") {
      const fs::path take = work / ("music_" + track.id + ".wav");
      track.source = cache_plan_keys_is_file(take) ? std::optional<std::string>(take.string()) : track.fallback_source;
    }
    // Tested after the generated case, so a library fallback must exist on disk as well.
    if (!track.source || track.source->empty() || !cache_plan_keys_is_file(*track.source)) continue;
    // Taken before the move below, after which track.source can no longer be relied on.
    const fs::path source = *track.source;
    kept.push_back({std::move(track), source});
  }
  return kept;
}

}  // namespace

std::optional<std::string> _profile_resolution(const std::optional<std::string>& profile) {
  if (!profile) return std::nullopt;
  // An unknown profile name is no error; the assembly key then falls back to the script's own
  // resolution.
  const auto* found = server::models::find_render_profile(*profile);
  if (!found) return std::nullopt;
  return found->resolution();
}

std::optional<std::string> _expected_assembly_key(const MarketingScript* script, const fs::path& /*project_dir*/,
                                                  const fs::path& work, const std::optional<std::string>& profile) {
  if (!script) return std::nullopt;
  // Resolved once over the whole timeline and looked up by scene id in the loop.
  const auto gaps = domain::timeline::resolved_gaps(timeline_scenes(script->scenes));
  // The per-scene lists are parallel: each pass of the loop adds one entry to each, so index i is
  // the same scene in all of them. A field added here needs its push in the same loop.
  AssemblyArgs a;
  for (const auto& scene : script->scenes) {
    const fs::path segment = segment_of(scene, work);
    // One missing segment ends the attempt, because the span below is worked out from that file
    // and a key over part of the scenes would describe another master.
    if (!cache_plan_keys_is_file(segment)) return std::nullopt;
    const auto timing = scene_timing(scene);
    a.segments.push_back(segment);
    a.spans.push_back(_segment_span(scene, segment, script->fixed_length_scenes.count(scene_id(scene)) > 0));
    a.segment_types.push_back(_scene_type(scene));
    a.pip_hide.push_back(_scene_pip_hide(scene));
    a.transitions.push_back(timing.transition_out);
    a.transition_ins.push_back(timing.transition_in);
    const auto gap = gaps.find(scene_id(scene));
    // A scene without a resolved gap still pushes 0.0, which keeps the list aligned with the
    // segments.
    a.gaps.push_back(gap == gaps.end() ? 0.0 : gap->second);
    a.trims.push_back(_scene_trims(timing));
    a.gap_fades_out.push_back(timing.gap_fade_out);
    a.gap_fades_in.push_back(timing.gap_fade_in);
  }
  a.music = _project_music_file(*script);
  a.music_volume_db = script->music_volume_db;
  a.audio_tracks = playable_tracks(*script, work);
  // A known profile's resolution wins over the script's, so the same script can give different
  // assembly keys under two profiles.
  a.resolution = _profile_resolution(profile).value_or(script->output_resolution);
  return _assembly_cache_key(_assembly_inputs(a));
}

std::optional<std::string> _expected_effects_key(const MarketingScript* script, const fs::path& project_dir,
                                                 const fs::path& work, const std::optional<std::string>& profile,
                                                 const std::optional<std::string>& assembly_key) {
  if (!script) return std::nullopt;
  // A key passed in is trusted as it is and saves walking the scenes again.
  const auto upstream = assembly_key ? assembly_key : _expected_assembly_key(script, project_dir, work, profile);
  if (!upstream) return std::nullopt;
  std::optional<fs::path> music = _project_music_file(*script);
  // The first playable track replaces the project's music file as the music input; later tracks
  // don't enter through this argument.
  if (const auto tracks = playable_tracks(*script, work); !tracks.empty()) music = tracks.front().source;
  return _effects_composite_cache_key(script->effects_tracks, work, *upstream, music, script->music_volume_db);
}

std::map<std::string, std::string> _exact_finalization_keys(const MarketingScript* script,
                                                            const fs::path& project_dir, const fs::path& work_root) {
  std::map<std::string, std::string> keys;
  if (!script) return keys;
  // `work_root` is normally relative to the project; an absolute one replaces `project_dir`, as
  // path joining does.
  const fs::path work = project_dir / work_root;
  const fs::path effects_master = work / "effects.master.mkv";
  // The chain below hangs on this file, so without it no stage gets a key.
  if (!cache_plan_keys_is_file(effects_master)) return keys;
  std::vector<std::string> types;
  std::vector<double> durations;
  std::vector<std::optional<std::string>> outs, ins;
  const r::MediaProbeExecutor probe;
  for (const auto& scene : script->scenes) {
    const fs::path segment = segment_of(scene, work);
    const auto seconds = probe.duration(segment);
    // A length of zero or less counts as a failed probe and gives up all stages, since the caption
    // windows need a duration for each scene.
    if (!seconds || *seconds <= 0) return {};
    types.push_back(_scene_type(scene));
    // The length it plays, as the render's captions pass counts it.
    const double span = _segment_span(scene, segment, script->fixed_length_scenes.count(scene_id(scene)) > 0);
    // The probed length is only the fallback: a 6.0 s segment with a span of 4.5 counts 4.5, and
    // with a span of 0 it counts 6.0.
    durations.push_back(span > 0.0 ? span : *seconds);
    outs.push_back(scene_timing(scene).transition_out);
    ins.push_back(scene_timing(scene).transition_in);
  }
  const json narration = narration_json(authored_narration_segments(*script, work));
  // The same windows as the render's captions pass, or the keys never meet.
  const auto windows = caption_voice_windows(types, durations, outs, ins);

  const std::string& resolution = script->output_resolution;
  // `last` is the input of the next stage and moves on only when a stage is enabled. With captions
  // on, upscale 1.0 and no interpolation, the preview key is taken over captioned.master.mkv; with
  // upscale 2.0 the post key is taken over that file and the preview key over post.master.mkv.
  fs::path last = effects_master;
  if (script->captions) {
    CaptionLook look = caption_look(*script);
    look.resolution = resolution;
    keys["caption_master"] = _caption_master_cache_key(last, narration, windows, look);
    last = work / "captioned.master.mkv";
  }
  if (script->upscale > 1.0 || script->interpolate_fps > 0) {
    const std::optional<int> fps =
        script->interpolate_fps > 0 ? std::optional<int>(script->interpolate_fps) : std::nullopt;
    // Whether upscaling and interpolation are available on this machine is part of the key, so a
    // change in either can change it.
    keys["post_master"] = _post_master_cache_key(last, script->upscale, fps, resolution,
                                                 PostCapability{server::music::video_post::upscale_available(),
                                                                server::music::video_post::interpolate_available()});
    last = work / "post.master.mkv";
  }
  keys["final_preview"] = _preview_cache_key(last, resolution);
  // Without narration there is no transcript entry, which a caller must read as unknown rather
  // than as an empty key.
  if (!narration.empty()) {
    const std::string timing =
        r::_scene_cache_key(json{{"output_resolution", resolution}, {"narration_timing", narration}});
    keys["transcript"] = _transcript_cache_key(narration, timing);
  }
  return keys;
}

}  // namespace marketing
