#pragma once
// Router of the API family: the family's peer connections (mounted at /api/connections and /api/plugins).
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "" and tag "connections"; create_app mounts it.
tessarine_shared::Router connections_router();

}  // namespace api
