// The catalogue as the loader's character chain sees it.
#include <nlohmann/json.hpp>

#include "marketing/project_loader.h"

namespace marketing {

// No catalogue is linked into the pipeline yet: every profile name finds
// nothing, so clips fall back to their own and the project's values.
AvatarProfileLookup catalog_avatar_profiles() {
  return [](const std::string&) -> std::optional<nlohmann::json> { return std::nullopt; };
}

}  // namespace marketing
