#pragma once
// Router of the API family: browsing asset folders.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/assets" and tag "assets"; create_app mounts it.
tessarine_shared::Router assets_router();

}  // namespace server::routes
