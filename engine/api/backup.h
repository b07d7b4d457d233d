#pragma once
// Router of the API family: configuration backups and project archives.
#include "server/render_runtime.h"
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/backups" and tag "backups"; create_app mounts it. A restore reloads
// `queue` and `renders`, which must outlive it.
tessarine_shared::Router backup_router(queue_runtime::QueueRuntime& queue, render_runtime::Runtime& renders);

}  // namespace server::routes
