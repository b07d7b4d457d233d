#pragma once
// The user settings document as every process reads it: the routes, the
// media confinement and the render child see the same stored settings.
#include <nlohmann/json_fwd.hpp>

#include "base/sqlite.h"

namespace server {

// A connection to the engine database with its schema in place, for the
// settings readers. Throws base::SqliteError.
base::Connection settings_db();

// The stored settings merged over the defaults. Throws base::SqliteError.
nlohmann::ordered_json current_settings();

}  // namespace server
