#pragma once
// Keys and provenance of overlay effects: composition overlays, and the PIP
// card's recorded editable values. The composition row is read into the
// props, so editing a composition on its own page re-renders its overlays.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// The composition row's members plus "duration" (the clip's) and
// "durationInFrames" (duration x 30, truncated).
nlohmann::json _composition_effect_props(const EffectClip& clip, const nlohmann::json& composition_row);
std::string _composition_effect_cache_key(const EffectClip& clip, const nlohmann::json& composition_row);

// The key of a composition overlay as its renderer makes it: the props with
// library image layers pointing at their copies, and those images' content
// hashes. The one key that the renderer claims and that the status check and
// the composite's reuse gate compare. Throws FileNotFoundError "Media library
// asset not found: {id}" for a missing library image; copies nothing.
std::string _composition_overlay_key(const EffectClip& clip, const nlohmann::json& composition_row);

// The version of the presenter matting model a keyed PIP uses.
inline constexpr const char* MATTE_MODEL_VERSION = "rvm_mobilenetv3-v1";

// The PIP clip's raw editable values (never derived ones), plus "resolution"
// when given and "matte_model_version" for a keyed PIP.
nlohmann::json _pip_effect_provenance(const EffectClip& clip,
                                      const std::optional<std::string>& resolution = std::nullopt);

// A library asset copied into a public folder: its id and content hash.
using MaterializedAsset = std::pair<std::string, std::string>;

// A deep copy of `composition_row` whose image layers naming a library asset
// point at a copy of its file in "media/" of `public_dir` ("media/{id}-{file
// name}", times kept), and the (id, content hash) of each copy. Throws
// FileNotFoundError "Media library asset not found: {id}" for a missing row
// or file.
std::pair<nlohmann::json, std::vector<MaterializedAsset>> _materialize_composition_media(
    const nlohmann::json& composition_row, const fs::path& public_dir);

}  // namespace marketing
