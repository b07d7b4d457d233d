#pragma once
// Router of the API family: campaign storyboards.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/campaigns" and tag "campaigns"; create_app mounts it.
tessarine_shared::Router campaigns_router();

}  // namespace server::routes
