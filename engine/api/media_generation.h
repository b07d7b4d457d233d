#pragma once
// Router of the API family: media generation through the media engine.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/media-generation" and tag "media-generation"; create_app mounts it.
tessarine_shared::Router media_generation_router();

}  // namespace server::routes
