#pragma once
// Router of the API family: layer compositions.
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/compositions" and tag "compositions"; create_app mounts it.
tessarine_shared::Router compositions_router();

}  // namespace api
