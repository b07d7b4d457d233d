#pragma once
// Router of the API family: the batch queue.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/queue" and tag "queue"; create_app mounts it.
tessarine_shared::Router queue_router();

}  // namespace server::routes
