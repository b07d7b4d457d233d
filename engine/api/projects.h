#pragma once
// Router of the API family: projects: documents, timing, copy, takes and audio tracks.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/projects" and tag "projects"; create_app mounts it.
tessarine_shared::Router projects_router();

}  // namespace server::routes
