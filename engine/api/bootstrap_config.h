#pragma once
// Router of the API family: the bootstrap configuration.
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/bootstrap-config" and tag "bootstrap-config"; create_app mounts it.
tessarine_shared::Router bootstrap_config_router();

}  // namespace api
