#pragma once
// Router of the API family: render streams, outputs and renders of a project.
#include <string>
#include <vector>

#include "jobs/hyperframes_status_registry.h"
#include "server/render_runtime.h"
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/projects" and tag "render"; create_app mounts it. Its streams, stops and
// status reads work on `renders`; composition renders of a prepare pass run on `compositions`. Both must outlive it.
tessarine_shared::Router render_router(server::render_runtime::Runtime& renders,
                                       jobs::hyperframes_status_registry::StatusRegistry& compositions);

}  // namespace api
