#pragma once
// Router of the API family: app-owned tool bundles (routes /dependencies/...).
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "" and tag ""; create_app mounts it.
tessarine_shared::Router dependencies_router();

}  // namespace api
