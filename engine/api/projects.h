#pragma once
// Router of the API family: projects: documents, timing, copy, takes and audio tracks.
#include "server/queue_runtime.h"
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/projects" and tag "projects"; create_app mounts it. Variations asked to be
// queued go onto `queue`, which must outlive it.
tessarine_shared::Router projects_router(server::queue_runtime::QueueRuntime& queue);

}  // namespace api
