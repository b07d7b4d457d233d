#pragma once
// Router of the API family: the media library.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/media-assets" and tag "media-assets"; create_app mounts it.
tessarine_shared::Router media_assets_router();

}  // namespace server::routes
