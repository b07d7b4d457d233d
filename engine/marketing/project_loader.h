#pragma once
// The render model of one stored project, read through the project store.
// Every render child, output check and cache-plan read starts here; it writes
// nothing.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "marketing/script.h"

namespace marketing {

// The catalogue's avatar profile of a name ("voice", "face", "source",
// "speed", ...), or nullopt when the catalogue has none by that name.
using AvatarProfileLookup = std::function<std::optional<nlohmann::json>(const std::string& name)>;

// The catalogue lookup the loader uses when the caller gives none.
AvatarProfileLookup catalog_avatar_profiles();

// The render model of project `project_id`. Throws server::NotFoundError for
// an unknown project; base::ValueError "demo scene '{id}' has no choreography
// configured"; base::ValueError "not a usable file name: {id}" for a scene,
// effect-clip or audio-track id that cannot name a file or folder (renders
// build paths from them); base::ValueError naming the field on a confined
// engine for a media path, screenshot or audio source whose file lies
// outside the allowed folders (server/media_references.h). A stored scene of
// a type it does not know, other than "clip", is skipped with a line on
// standard error.
MarketingScript load_project_script(const std::string& project_id);
MarketingScript load_project_script(const std::string& project_id, const AvatarProfileLookup& profiles);

// Voice, face and source of one effect clip.
struct Character {
  std::optional<std::string> voice;
  std::optional<std::string> face;
  std::optional<std::string> source;
  bool operator==(const Character&) const = default;
};

// The project links of a clip's character chain: each of `clip`'s values
// still absent takes the project's own; when any is still absent after
// that, it takes the project's default avatar profile's (when the profile
// resolves). The catalogue default is applied later, at speech time.
Character _apply_project_character_fallback(const Character& clip, const Character& project,
                                            const std::optional<std::string>& default_avatar_profile,
                                            const AvatarProfileLookup& profiles);

}  // namespace marketing
