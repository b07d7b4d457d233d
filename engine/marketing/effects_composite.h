#pragma once
// The identity of the effects composite: the on-disk identity of what the
// compositor consumes for each effect, the composite's input object and key,
// and the per-effect test that gates reusing the composite. An effect may be
// re-rendered by a preparation pass while its clip row stays the same, so the
// key follows the artifacts, not only the stored fields.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "domain/rendering/artifact_refs.h"
#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// What the composite asks of the HyperFrames runtime and the lower-third
// renderer. An unset member answers "nothing" (no render, no key).
struct EffectLookups {
  // The finished, provably current render of a composition; never starts one.
  std::function<std::optional<fs::path>(const std::string& composition_id)> resolve_hyperframes_render;
  // The render status's history id of a composition (null when none).
  std::function<nlohmann::json(const std::string& composition_id)> hyperframes_history_id;
  // The lower-third effect key of a clip at a resolution.
  std::function<std::string(const EffectClip& clip, const std::string& resolution)> lower_third_effect_cache_key;
};

// The engine's own lookups: the HyperFrames resolver, the render state's
// history id and the lower-third effect key.
EffectLookups default_effect_lookups();

// The ArtifactRef of the artifact the compositor consumes for `effect` in
// `work`. Never throws for a HyperFrames effect: a failed lookup leaves its
// producer key absent.
domain::rendering::ArtifactRef _effect_dependency_cache_identity(const EffectClip& effect, const fs::path& work,
                                                         const EffectLookups& lookups = default_effect_lookups());

// The composite's input object: "kind", "renderer", "assembly_key" (the
// upstream identity), "music_source", "music_volume_db" and one object per
// effect with its fields and "artifact_dependency".
nlohmann::json _effects_composite_inputs(const std::vector<EffectClip>& effects, const fs::path& work,
                                         const std::string& upstream_key,
                                         const std::optional<fs::path>& music_source, int music_volume_db = -22,
                                         const EffectLookups& lookups = default_effect_lookups());
std::string _effects_composite_cache_key(const std::vector<EffectClip>& effects, const fs::path& work,
                                         const std::string& upstream_key,
                                         const std::optional<fs::path>& music_source, int music_volume_db = -22,
                                         const EffectLookups& lookups = default_effect_lookups());

// Whether `effect`'s own artifact in `work` is current; the composite may be
// reused only when this holds for every effect. `voice` and `source_name` are
// the project's selections. Never throws: what cannot be checked is not
// current.
bool _effect_artifact_is_current_for_composite(const EffectClip& effect, const fs::path& work,
                                               const std::string& resolution,
                                               const std::optional<std::string>& project_id,
                                               const std::optional<std::string>& voice,
                                               const std::optional<std::string>& source_name,
                                               const EffectLookups& lookups = default_effect_lookups());

// Whether the provenance recorded for `effect`'s PIP claim in `work` agrees
// with its current values on every name both hold; nullopt when no row is
// recorded for that claim path ("cannot tell").
std::optional<bool> _pip_provenance_matches(const EffectClip& effect, const fs::path& work,
                                            const std::string& resolution, const std::string& project_id);

}  // namespace marketing
