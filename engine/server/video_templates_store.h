#pragma once
// Video templates (`video_templates`), one row per id and version, read only
// here: every call opens its own connection on the engine database (get_db).
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace server::video_templates_store {

// The parsed "data" of the template `id` at `version`; a JSON null when the
// stored text is absent or not JSON; nullopt when there is no such row. Each
// key binds as the SQL value its JSON holds (an integer, a real or text; any
// other JSON as its text), so 3 and "3" are different versions.
std::optional<nlohmann::json> find_video_template(const nlohmann::json& id, const nlohmann::json& version);

}  // namespace server::video_templates_store
