#pragma once
// Router of the API family: render streams, outputs and renders of a project.
#include <string>
#include <vector>

#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/projects" and tag "render"; create_app mounts it.
tessarine_shared::Router render_router();

}  // namespace server::routes
