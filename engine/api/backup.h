#pragma once
// Router of the API family: configuration backups and project archives.
#include "jobs/hyperframes_status_registry.h"
#include "server/render_runtime.h"
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/backups" and tag "backups"; create_app mounts it. A restore reloads
// `queue` and `renders` and makes `compositions` forget its finished renders' statuses; all must outlive it.
tessarine_shared::Router backup_router(server::queue_runtime::QueueRuntime& queue,
                                       server::render_runtime::Runtime& renders,
                                       jobs::hyperframes_status_registry::StatusRegistry& compositions);

}  // namespace api
