#pragma once
// Router of the API family: the music library.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/music" and tag "music"; create_app mounts it.
tessarine_shared::Router music_router();

}  // namespace server::routes
