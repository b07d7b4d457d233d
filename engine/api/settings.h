#pragma once
// Router of the API family: the user settings document.
#include <nlohmann/json_fwd.hpp>

#include "server/settings_store.h"
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/settings" and tag "settings"; create_app mounts it.
tessarine_shared::Router settings_router();

// The settings readers of the routers (the settings store's own).
using server::current_settings;
using server::settings_db;

}  // namespace api
