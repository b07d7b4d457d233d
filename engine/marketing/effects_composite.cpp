// Effects composite identity and per-effect currency.
#include "marketing/effects_composite.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/numbers.h"
#include "marketing/effect_keys.h"
#include "marketing/effect_renderers.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/input_signatures.h"
#include "domain/rendering/render_context.h"
#include "marketing/scene_keys.h"
#include "server/compositions_store.h"
#include "server/hyperframes_render_store.h"
#include "server/hyperframes_store.h"
#include "server/projects.h"

namespace marketing {

namespace {

using nlohmann::json;
using domain::rendering::ArtifactRef;
using domain::rendering::is_complete_artifact;
using domain::rendering::sidecar_key_matches;

// An unset value is written as null rather than left out, so the key tells it apart from an empty
// string.
template <typename T>
json effects_composite_opt(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// `stem` + ".mov", else + ".mp4" when the first does not exist.
fs::path mov_else_mp4(const fs::path& work, const std::string& stem) {
  // When neither file exists the .mp4 path comes back, so callers must still test that the file is
  // there.
  fs::path mov = work / (stem + ".mov");
  std::error_code ec;
  return fs::exists(mov, ec) ? mov : work / (stem + ".mp4");
}

fs::path pip_card(const fs::path& work, const EffectClip& e) { return mov_else_mp4(work, "effect_" + e.id + "_pip"); }
fs::path pip_claim(const fs::path& work, const EffectClip& e) { return work / ("effect_" + e.id + "_pip.cache_key"); }
// Must match the raw names that the renderers build through effect_file: "effect_a1_raw.mov" or
// "effect_a1_raw.mp4" for id "a1".
fs::path raw_overlay(const fs::path& work, const EffectClip& e) { return mov_else_mp4(work, "effect_" + e.id + "_raw"); }
// One claim name serves both compositions and lower thirds; a PIP card has its own, with "_pip" in
// it.
fs::path effect_claim(const fs::path& work, const EffectClip& e) { return work / ("effect_" + e.id + ".cache_key"); }
fs::path voiceover_dir(const fs::path& work, const EffectClip& e) { return work / "voiceovers" / e.id; }

// Absent when the clip names no composition or the caller left the lookup unset; is_current then
// reports the clip as not current.
std::optional<fs::path> hyperframes_render(const EffectClip& e, const EffectLookups& lookups) {
  if (!e.composition || !lookups.resolve_hyperframes_render) return std::nullopt;
  return lookups.resolve_hyperframes_render(*e.composition);
}

// Stands in for a claim file, which a HyperFrames render does not have here: the composition's
// save time and the id of its last history entry. A new save or a new render changes it and so the
// composite's key. A missing row or id is written as null, while a store error gives no key at
// all.
std::optional<std::string> hyperframes_producer_key(const EffectClip& e, const EffectLookups& lookups) {
  try {
    json updated = nullptr;
    if (e.composition) {
      if (auto row = server::hyperframes_store::get_hyperframes_composition(*e.composition)) {
        auto it = row->find("updated_at");
        if (it != row->end()) updated = *it;
      }
    }
    json history = nullptr;
    if (e.composition && lookups.hyperframes_history_id) history = lookups.hyperframes_history_id(*e.composition);
    return base::dumps(json{{"composition_updated_at", updated}, {"history_id", history}}, {.sort_keys = true});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Everything listed here signs the composite, so changing one member composites the track again.
// Lower-third text and colours are not listed and can reach the key only through
// artifact_dependency; until the overlay is rendered again, it is the effects pass's separate
// currency test that notices such an edit.
json effect_object(const EffectClip& e, const fs::path& work, const EffectLookups& lookups) {
  json overrides = json::object();
  for (const auto& [aspect, placement] : e.layout_overrides) overrides[aspect] = placement.get();
  json o{{"id", e.id},
         {"composition", effects_composite_opt(e.composition)},
         {"start", e.start},
         {"duration", e.duration},
         {"trim_in", e.trim_in},
         {"trim_out", e.trim_out},
         {"z_index", e.z_index},
         {"offset_x", e.offset_x},
         {"offset_y", e.offset_y},
         {"kind", e.kind},
         {"pip_size", e.pip_size},
         {"pip_background", effects_composite_opt(e.pip_background)},
         {"pip_shape", e.pip_shape},
         {"pip_corner_radius", e.pip_corner_radius},
         {"avatar_mode", e.avatar_mode},
         {"layout_overrides", overrides},
         {"animation_in", e.animation_in},
         {"animation_out", e.animation_out},
         {"animation_duration", e.animation_duration},
         {"slide_fade_duration", e.slide_fade_duration},
         {"audio_pause_duration", e.audio_pause_duration},
         {"audio_fade_in_duration", e.audio_fade_in_duration},
         {"audio_fade_out_duration", e.audio_fade_out_duration},
         {"artifact_dependency", _effect_dependency_cache_identity(e, work, lookups).cache_identity()}};
  // The compositor holds a HyperFrames layer's last frame this long; written
  // only when set, so composites without a hold keep their keys.
  if (e.tail_hold_seconds > 0) o["tail_hold_seconds"] = base::round_half_even(e.tail_hold_seconds, 3);
  return o;
}

// Compares what the clip would be made from now with the claim its artifact carries. Nothing is
// rendered, and exceptions are left to the public wrapper, which turns them into false.
bool is_current(const EffectClip& e, const fs::path& work, const std::string& resolution,
                const std::optional<std::string>& project_id, const std::optional<std::string>& voice,
                const std::optional<std::string>& source_name, const EffectLookups& lookups) {
  (void)source_name;
  // No claim is read for this kind: the resolver's check of the stored render is the whole test.
  if (e.kind == "hyperframes") return hyperframes_render(e, lookups).has_value();
  if (e.kind == "voiceover") {
    const fs::path dir = voiceover_dir(work, e);
    const fs::path speech = dir / "audio.wav";
    if (!is_complete_artifact(speech)) return false;
    // Speech claimed under either key is accepted, so audio with a legacy claim is not spoken
    // again.
    auto [key, legacy] = _voiceover_audio_cache_keys(e, voice);
    const fs::path claim = dir / ".audio_cache_key";
    if (!sidecar_key_matches(claim, key) && !sidecar_key_matches(claim, legacy)) return false;
    if (!is_complete_artifact(dir / "transparent.mov")) return false;
    // The carrier's key takes in the speech file and the resolution, so new speech or another
    // output size makes the carrier stale even when the audio claim matches.
    return sidecar_key_matches(dir / ".carrier_cache_key", _voiceover_carrier_cache_key(e, speech, resolution));
  }
  if (e.kind == "lower_third") {
    // The file is tested before the key is computed, and an unset lookup counts as not current
    // because there is nothing to compare with.
    if (!lookups.lower_third_effect_cache_key || !is_complete_artifact(raw_overlay(work, e))) return false;
    return sidecar_key_matches(effect_claim(work, e), lookups.lower_third_effect_cache_key(e, resolution));
  }
  if (e.kind == "composition" || e.kind == "composition_effect") {
    if (!e.composition) return false;
    auto row = server::compositions_store::get_composition(*e.composition);
    if (!row || !is_complete_artifact(raw_overlay(work, e))) return false;
    // The key is computed afresh from the stored row, so an edit to the composition or to a
    // library image it shows makes the overlay stale. A missing image throws here and ends as
    // false in the wrapper.
    return sidecar_key_matches(effect_claim(work, e), _composition_overlay_key(e, json(*row)));
  }
  if (e.kind == "talking_head_pip") {
    if (!is_complete_artifact(pip_card(work, e))) return false;
    // The card also depends on the speech its talking head was made from, so that audio's claim
    // must match before the card itself is judged.
    if (e.source_scene) {
      const auto& scene = *e.source_scene;
      // The nearest voice wins: the scene's, then the effect's, then the script's. With none on
      // the scene, "a" on the effect and "b" on the script, the speaker is "a".
      auto speaker = scene.voice ? scene.voice : (e.voice ? e.voice : voice);
      fs::path claim = domain::rendering::_shared_talking_head_dir(work) / e.id / ".audio_cache_key";
      if (!sidecar_key_matches(claim, _audio_cache_key(scene, speaker))) return false;
    }
    // Recorded values are looked up by project, so without one the presence of the claim decides.
    if (!project_id) {
      std::error_code ec;
      return fs::exists(pip_claim(work, e), ec);
    }
    // No record at all counts as stale, so a card of unknown origin is made again.
    return _pip_provenance_matches(e, work, resolution, *project_id).value_or(false);
  }
  // A kind not handled above is never current, so a new kind needs its branch here before its
  // composites can be reused.
  return false;
}

}  // namespace

// Connects the lookups to the real resolver, state store and key function. Callers may pass
// others, or leave members unset, which the code above treats as absent.
EffectLookups default_effect_lookups() {
  EffectLookups lookups;
  lookups.resolve_hyperframes_render = [](const std::string& id) { return resolve_hyperframes_render(id); };
  lookups.hyperframes_history_id = [](const std::string& id) -> json {
    const auto state = server::hyperframes_runtime::load_state(id);
    return state && state->history_id ? json(*state->history_id) : json(nullptr);
  };
  lookups.lower_third_effect_cache_key = [](const EffectClip& clip, const std::string& resolution) {
    return _lower_third_effect_cache_key(clip, resolution);
  };
  return lookups;
}

// Three answers: absent when there is no usable record, false when a value differs, true
// otherwise. Only names present on both sides are compared, so a recorded {"a": 1, "b": 2} matches
// a current {"a": 1, "c": 3}, and an empty record matches anything.
std::optional<bool> _pip_provenance_matches(const EffectClip& e, const fs::path& work, const std::string& resolution,
                                            const std::string& project_id) {
  auto recorded = server::projects::load_render_provenance(project_id, e.id, pip_claim(work, e).string());
  if (!recorded || !recorded->is_object()) return std::nullopt;
  // The current values go through the projects store's normaliser and are parsed back, so the
  // comparison is with normalised values and not the raw members.
  json current = json::parse(server::projects::normalize_provenance(_pip_effect_provenance(e, resolution)));
  for (const auto& [name, value] : recorded->items()) {
    auto it = current.find(name);
    if (it != current.end() && *it != value) return false;
  }
  return true;
}

ArtifactRef _effect_dependency_cache_identity(const EffectClip& e, const fs::path& work,
                                              const EffectLookups& lookups) {
  if (e.kind == "voiceover") {
    const fs::path dir = voiceover_dir(work, e);
    // Only the speech and its claim identify a voiceover; the carrier video is left to is_current.
    return ArtifactRef::from_files(dir / "audio.wav", dir / ".audio_cache_key");
  }
  if (e.kind == "talking_head_pip") return ArtifactRef::from_files(pip_card(work, e), pip_claim(work, e));
  if (e.kind == "hyperframes") {
    ArtifactRef ref;
    // A resolver that throws leaves an empty reference, so the composite's key can still be
    // computed. The producer key set afterwards needs no guard, as its function catches its own
    // exceptions.
    try {
      ref = ArtifactRef::from_files(hyperframes_render(e, lookups));
    } catch (const std::exception&) {
      ref = ArtifactRef{};
    }
    ref.producer_key = hyperframes_producer_key(e, lookups);
    return ref;
  }
  // Compositions and lower thirds end here, and so does any kind not named above.
  return ArtifactRef::from_files(raw_overlay(work, e), effect_claim(work, e));
}

json _effects_composite_inputs(const std::vector<EffectClip>& effects, const fs::path& work,
                               const std::string& upstream_key, const std::optional<fs::path>& music_source,
                               int music_volume_db, const EffectLookups& lookups) {
  json list = json::array();
  // The list keeps the track's order, so swapping two clips changes the key even when their
  // members do not.
  for (const auto& e : effects) list.push_back(effect_object(e, work, lookups));
  // The upstream key ties the composite to one assembly: a new assembly key makes a new composite
  // key. The music volume signs the key even when there is no music file.
  return json{{"kind", "effects_comp"},
              {"renderer", "effects-comp-v3"},
              {"assembly_key", upstream_key},
              {"music_source", music_source ? domain::rendering::_file_sig(*music_source) : json(nullptr)},
              {"music_volume_db", music_volume_db},
              {"effects", list}};
}

// Reads files and store rows as it runs, so the same arguments can give another key once a pass
// has made its artifacts. A claim must therefore use a key computed after the pass, not the one
// from the reuse test.
std::string _effects_composite_cache_key(const std::vector<EffectClip>& effects, const fs::path& work,
                                         const std::string& upstream_key,
                                         const std::optional<fs::path>& music_source, int music_volume_db,
                                         const EffectLookups& lookups) {
  return domain::rendering::_scene_cache_key(
      _effects_composite_inputs(effects, work, upstream_key, music_source, music_volume_db, lookups));
}

bool _effect_artifact_is_current_for_composite(const EffectClip& effect, const fs::path& work,
                                               const std::string& resolution,
                                               const std::optional<std::string>& project_id,
                                               const std::optional<std::string>& voice,
                                               const std::optional<std::string>& source_name,
                                               const EffectLookups& lookups) {
  // A store error or a missing library image means the clip cannot be proved current, so it counts
  // as stale and the caller goes on to make it again.
  try {
    return is_current(effect, work, resolution, project_id, voice, source_name, lookups);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace marketing
