#pragma once
// Router of the API family: the user settings document.
#include <nlohmann/json_fwd.hpp>

#include "base/sqlite.h"
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/settings" and tag "settings"; create_app mounts it.
tessarine_shared::Router settings_router();

// A connection to the engine database with its schema in place, for the
// settings readers of the routers.
base::Connection settings_db();
// The stored settings merged over the defaults. Throws base::SqliteError.
nlohmann::ordered_json current_settings();

}  // namespace server::routes
