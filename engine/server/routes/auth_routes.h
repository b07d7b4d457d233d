#pragma once
// Router of the API family: who am I and stream tickets; ungated, each handler asks for a bearer token.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/auth" and tag "auth"; create_app mounts it.
tessarine_shared::Router auth_router();

}  // namespace server::routes
