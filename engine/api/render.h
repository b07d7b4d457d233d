#pragma once
// Router of the API family: render streams, outputs and renders of a project.
#include <string>
#include <vector>

#include "jobs/hyperframes_status_registry.h"
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/projects" and tag "render"; create_app
// mounts it. Composition renders of a prepare pass run on `compositions`,
// which must outlive it.
tessarine_shared::Router render_router(jobs::hyperframes_status_registry::StatusRegistry& compositions);

}  // namespace server::routes
