#pragma once
// Router of the API family: media file streaming.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/media" and tag "media"; create_app mounts it.
tessarine_shared::Router media_router();

}  // namespace server::routes
