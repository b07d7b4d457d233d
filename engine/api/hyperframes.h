#pragma once
// Router of the API family: HyperFrames blocks and compositions.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/hyperframes" and tag "hyperframes"; create_app mounts it.
tessarine_shared::Router hyperframes_router();

}  // namespace server::routes
