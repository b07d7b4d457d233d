/*
 * Renders a talking-head clip as a picture-in-picture card, a .mov kept in the work directory
 * beside a sidecar file holding its cache key. The render settles timing and size first, then asks
 * for a matte, since having one decides the source that is encoded, the filter graph and the key.
 * The graph is a string that grows stage by stage, with a label naming the pad the next stage
 * reads. The encode goes to a temporary sibling, replaces the card, and only then is the new key
 * written, so a key on disk vouches for a finished card. With a project id, both matte and card
 * are produced through a lease request.
 */
#include "marketing/pip_card.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "marketing/assets.h"
#include "marketing/effect_keys.h"
#include "marketing/matting.h"
#include "marketing/narration.h"
#include "marketing/pip_graphs.h"
#include "marketing/pipeline_internal.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/executors.h"
#include "domain/rendering/input_signatures.h"
#include "domain/rendering/publication.h"
#include "marketing/scene_renderers.h"
#include "pellowin_core/runner.h"
#include "server/projects.h"
#include "server/render_leases.h"

namespace marketing {

namespace r = domain::rendering;
using nlohmann::json;

namespace {

void pip_card_say(const EffectLog& log, const std::string& line) {
  if (log) log(line);
}

// False for an absent value, so a caller may dereference the optional once this returned true.
bool starts_with(const std::optional<std::string>& text, const char* prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

// The matte "effect_{id}_matte.mov" when keyed mode can use one, else absent
// (card mode). Matting failures are no card failure: the card falls back.
std::optional<fs::path> keyed_matte(const EffectClip& clip, const fs::path& work, const fs::path& source,
                                    bool skip_existing, const EffectLog& log,
                                    const std::optional<std::string>& project_id) {
  if (clip.avatar_mode != "keyed" || !matting::available()) return std::nullopt;
  const fs::path matte = effect_file(work, clip.id, "_matte.mov");
  const fs::path sidecar = effect_file(work, clip.id, "_matte.cache_key");
  const std::string key = r::_scene_cache_key(
      json{{"kind", "pip_matte"}, {"source", r::_file_sig(source)}, {"model_version", matting::MODEL_VERSION}});
  // Serves both the early exit below and produce_once, so both judge reuse by the same file,
  // sidecar and key.
  auto cached = [&] { return r::artifact_is_reusable(matte, sidecar, key); };
  if (skip_existing && cached()) return matte;

  // A failed matting returns normally from produce, so this flag is what tells a new matte from a
  // fallback to card mode.
  bool made = false;
  auto produce = [&] {
    pip_card_say(log, "  matting " + clip.id);
    const fs::path temporary = r::temporary_sibling(matte);
    if (matting::matte_person(source, temporary)) {
      r::publish_claimed(temporary, matte, sidecar, key);
      made = true;
      return;
    }
    r::remove_quietly(temporary);
    pip_card_say(log, "  matting failed for " + clip.id + ", falling back to card rendering");
  };
  if (project_id) {
    const auto outcome =
        server::produce_once(server::fresh_lease_request(*project_id, "pip_matte", clip.id), cached, produce);
    if (outcome == server::ProduceOutcome::reused) return matte;
  } else {
    produce();
  }
  return made ? std::optional<fs::path>(matte) : std::nullopt;
}

// What identifies the panel's content in the key: a library row's content
// hash, a project image's content signature or a HyperFrames render's file
// signature; null when nothing does.
json background_identity(const std::optional<std::string>& background, const fs::path& work) {
  // The prefixes cannot be confused, whatever the order of the tests: "image:" has a colon where
  // "image_asset:" has an underscore. The substr counts are the prefix lengths, 6 and 12.
  if (starts_with(background, "image:")) return r::_content_sig(resolve_project_asset(work, background->substr(6)));
  if (starts_with(background, "image_asset:"))
    return resolve_library_media_asset(background->substr(12), "image").content_hash;
  if (starts_with(background, "video_asset:"))
    return resolve_library_media_asset(background->substr(12), "video").content_hash;
  // A render that does not resolve falls through to null, and the card's key then carries no
  // background hash.
  if (starts_with(background, "hyperframes:")) {
    if (auto render = resolve_hyperframes_render(background->substr(12))) return r::_file_sig(*render);
  }
  return nullptr;
}

}  // namespace

// The clip's placement, with its per-bucket overrides, resolved for one aspect and frame size. The
// values travel as JSON because that is the form resolve_effect_layout reads.
domain::timeline::EffectLayout pip_clip_layout(const EffectClip& clip, const std::string& aspect, int width, int height) {
  json overrides = json::object();
  for (const auto& [bucket, placement] : clip.layout_overrides) overrides[bucket] = placement.get();
  const json effect{{"offset_x", clip.offset_x},
                    {"offset_y", clip.offset_y},
                    {"pip_size", clip.pip_size},
                    {"layout_overrides", overrides}};
  return domain::timeline::resolve_effect_layout(effect, aspect, width, height);
}

// Returns the card's path, whether the card was reused or encoded. Throws std::runtime_error when
// the clip has no positive effective duration, and PellowinCommandError when ffmpeg fails.
fs::path render_talking_head_pip_artifact(const EffectClip& clip, const fs::path& work, const fs::path& source,
                                          const std::string& resolution, bool skip_existing, const EffectLog& log,
                                          const std::optional<std::string>& project_id) {
  const auto [width, height] = _parse_resolution(resolution);
  const std::string aspect = domain::timeline::aspect_for_resolution(width, height);
  const double E = narration_effective_duration(clip, source);
  if (E <= 0) throw std::runtime_error("talking_head_pip effect " + clip.id + " has non-positive effective duration");

  const auto layout = pip_clip_layout(clip, aspect, width, height);
  // Even sides: ffmpeg's 4:2:0 panel drops an odd last row or column, and a
  // shape mask of the odd size would then no longer fit the card.
  auto even = [](int n) { return n - n % 2; };
  // For a 1080 wide frame and a pip_size of 0.25 the width is 270; the height is 270 * 9 / 16 =
  // 151 in whole numbers, made even as 150. A circle takes the width for both sides.
  const int pip_w = even(static_cast<int>(std::trunc(width * layout.pip_size)));
  const int pip_h = clip.pip_shape == "circle" ? pip_w : even(pip_w * 9 / 16);
  // Capped at half the clip so the fade in and the fade out cannot overlap: with E = 1 and an
  // animation of 0.8, each gets 0.5.
  const double f = std::max(0.0, std::min(clip.animation_duration, E / 2));
  const double p = std::max(0.0, clip.audio_pause_duration);
  const double s = std::max(0.0, clip.slide_fade_duration);
  const bool video_background =
      starts_with(clip.pip_background, "video_asset:") || starts_with(clip.pip_background, "hyperframes:");

  const fs::path card = effect_file(work, clip.id, "_pip.mov");
  const fs::path sidecar = effect_file(work, clip.id, "_pip.cache_key");
  const auto matte = keyed_matte(clip, work, source, skip_existing, log, project_id);

  auto [graph, background_file] =
      matte ? _build_pip_keyed_filtergraph(clip.pip_background, work, clip.trim_in, E, pip_w, pip_h, pip_w, pip_h,
                                           matting::FEATHER_SIGMA, matting::DESPILL_BAND_SLOPE)
            : _build_pip_card_filtergraph(clip.pip_background, work, clip.trim_in, E, pip_w, pip_h, pip_w, pip_h);
  // Each optional stage below reads this pad and then renames it to its own output, so a skipped
  // stage leaves the chain intact.
  std::string label = "[card]";
  if (auto mask = _pip_shape_mask_filter(clip.pip_shape, clip.pip_corner_radius, pip_w, pip_h, E)) {
    graph += ";" + *mask;
    // A keyed card already has transparency from the matte, which alphamerge alone would
    // overwrite. Its alpha is therefore multiplied with the shape mask, so a pixel shows only
    // where both let it. The split is needed because a filter pad can be read only once. An
    // unkeyed card takes the mask as its alpha directly.
    graph += matte ? ";[card]split=2[card_rgb][card_for_a];[card_for_a]alphaextract[card_a];"
                     "[card_a][shape_mask]blend=all_mode=multiply,format=gray[combined_a];"
                     "[card_rgb][combined_a]alphamerge[card_masked]"
                   : ";[card][shape_mask]alphamerge[card_masked]";
    label = "[card_masked]";
  }
  const bool slide_in = clip.animation_in == "slide_left" || clip.animation_in == "slide_right";
  // A slide fades in over the shorter of the two times: f = 0.5 and s = 0.2 give 0.2, and s = 0
  // gives no fade. Only the fade is drawn here, not the movement.
  const double entrance = slide_in ? std::min(f, s) : f;
  if ((clip.animation_in == "fade" || slide_in) && entrance > 0) {
    graph += ";" + label + "fade=t=in:st=0:d=" + base::float_repr(entrance) + ":alpha=1[card_in]";
    label = "[card_in]";
  }
  if (clip.animation_out == "fade" && f > 0) {
    graph += ";" + label + "fade=t=out:st=" + base::float_repr(std::max(0.0, E - f)) +
             ":d=" + base::float_repr(f) + ":alpha=1[card_fx]";
    label = "[card_fx]";
  }
  // Holds the first and last frames for the pause on either side, so E = 4 and p = 0.5 give 5
  // seconds. It must follow the fades, whose start times count from the unpadded card's beginning.
  if (p > 0) {
    const std::string pd = base::float_repr(p);
    graph += ";" + label + "tpad=start_duration=" + pd + ":start_mode=clone:stop_duration=" + pd +
             ":stop_mode=clone[card_padded]";
    label = "[card_padded]";
  }

  // A change to any value here makes a stored card miss. The offsets and size are the resolved
  // ones, so an override edit that leaves them as they were keeps the card.
  json inputs{{"kind", "pip"},
              {"v", 10},
              {"bundle", r::_remotion_bundle_sig()},
              {"source", r::_file_sig(source)},
              {"aspect", aspect},
              // The card's box is a share of the frame: one aspect holds
              // many frame sizes.
              {"resolution", std::to_string(width) + "x" + std::to_string(height)},
              {"offset_x", layout.offset_x},
              {"offset_y", layout.offset_y},
              {"pip_size", layout.pip_size},
              {"pip_background", clip.pip_background ? json(*clip.pip_background) : json(nullptr)},
              {"trim_in", clip.trim_in},
              {"trim_out", clip.trim_out},
              {"duration", clip.duration},
              {"animation_in", clip.animation_in},
              {"animation_out", clip.animation_out},
              {"animation_duration", clip.animation_duration},
              {"slide_fade_duration", s},
              {"audio_pause_duration", p},
              {"audio_fade_in_duration", std::max(0.0, clip.audio_fade_in_duration)},
              {"audio_fade_out_duration", std::max(0.0, clip.audio_fade_out_duration)}};
  if (json identity = background_identity(clip.pip_background, work); !identity.is_null())
    inputs["pip_background_hash"] = identity;
  // Shape and radius enter the key only when they differ from "rect" and 0, so a plain card's key
  // has neither field.
  if (clip.pip_shape != "rect") inputs["pip_shape"] = clip.pip_shape;
  if (clip.pip_corner_radius != 0.0) inputs["pip_corner_radius"] = clip.pip_corner_radius;
  // Follows the matte actually obtained, not the mode asked for. A keyed clip that fell back is
  // stored under a card-mode key, so once matting succeeds the key differs and the card is encoded
  // again.
  if (matte) {
    inputs["avatar_mode"] = "keyed";
    inputs["matte_model_version"] = matting::MODEL_VERSION;
  }
  const std::string key = r::_scene_cache_key(inputs);
  auto cached = [&] { return r::artifact_is_reusable(card, sidecar, key); };
  const std::string skip_line = "  skip pip encode (cached) " + clip.id;
  if (skip_existing && cached()) {
    pip_card_say(log, skip_line);
    return card;
  }

  auto produce = [&] {
    pip_card_say(log, "  pip encode " + clip.id);
    const fs::path temporary = r::temporary_sibling(card);
    try {
      r::FFmpegArtifactExecutor().pip_card(matte ? *matte : source, temporary, graph, label, background_file,
                                           video_background ? "video" : "image", false);
    } catch (const r::FFmpegRenderFailed& failed) {
      // The previous card and its sidecar have not been touched yet, so a failed encode leaves
      // them as they were.
      r::remove_quietly(temporary);
      throw pellowin_core::PellowinCommandError(failed.argv(), failed.returncode());
    }
    // The old card's claim goes before the card does: until the new one is
    // claimed below it is a miss, never a hit for the old key.
    if (r::is_complete_artifact(temporary)) r::remove_quietly(sidecar);
    r::promote_artifact(temporary, card);
    // Provenance first: a card whose provenance is not on record keeps no
    // claim, so the next render encodes it again and records it then.
    if (project_id) {
      try {
        server::projects::record_render_provenance(*project_id, clip.id, "pip", sidecar.string(), key,
                                                   _pip_effect_provenance(clip, resolution));
      } catch (const std::exception& e) {
        pip_card_say(log, "  [render-cache] could not record PIP provenance for " + clip.id + ": " + e.what());
        r::remove_quietly(sidecar);
        // Leaves without writing the key but without failing the render: the new card is in place
        // and its path is still returned.
        return;
      }
    }
    r::write_sidecar_key(sidecar, key);
  };
  // Without a project id there is no project to lease under, so the encode runs directly and no
  // provenance is recorded.
  if (project_id) {
    if (server::produce_once(server::fresh_lease_request(*project_id, "pip", clip.id), cached, produce) ==
        server::ProduceOutcome::reused)
      pip_card_say(log, skip_line);
  } else {
    produce();
  }
  return card;
}

}  // namespace marketing
