#pragma once
// Router of the API family: configuration backups and project archives.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/backups" and tag "backups"; create_app mounts it.
tessarine_shared::Router backup_router();

}  // namespace server::routes
