#pragma once
// Router of the API family: configuration backups and project archives.
#include "jobs/hyperframes_status_registry.h"
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/backups" and tag "backups"; create_app
// mounts it. A restore makes `renders` forget its finished renders' statuses.
tessarine_shared::Router backup_router(jobs::hyperframes_status_registry::StatusRegistry& renders);

}  // namespace server::routes
