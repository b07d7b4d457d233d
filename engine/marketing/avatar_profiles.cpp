// The catalogue as the loader's character chain sees it.
#include <memory>

#include <nlohmann/json.hpp>

#include "marketing/project_loader.h"
#include "pellowin_core/catalog.h"
#include "server/db.h"

namespace marketing {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// The catalogue is read once, on the first name asked for, so one load of a
// project sees one catalogue. A catalogue that cannot be read finds nothing:
// clips then fall back to their own and the project's values.
AvatarProfileLookup catalog_avatar_profiles() {
  auto catalog = std::make_shared<std::optional<nlohmann::json>>();
  return [catalog](const std::string& name) -> std::optional<nlohmann::json> {
    if (!catalog->has_value()) {
      try {
        auto db = server::get_db();
        server::init_db(db);
        *catalog = pellowin_core::load_catalog(db);
      } catch (const std::exception&) {
        *catalog = pellowin_core::default_catalog();
      }
    }
    auto profile = pellowin_core::resolve_avatar_profile(name, **catalog);
    if (!profile) return std::nullopt;
    return nlohmann::json{{"voice", optional_text(profile->voice)},
                          {"face", optional_text(profile->face)},
                          {"source", optional_text(profile->source)},
                          {"speed", profile->speed ? nlohmann::json(*profile->speed) : nlohmann::json(nullptr)}};
  };
}

}  // namespace marketing
