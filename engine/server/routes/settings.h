#pragma once
// Router of the API family: the user settings document.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/settings" and tag "settings"; create_app mounts it.
tessarine_shared::Router settings_router();

}  // namespace server::routes
