#pragma once
// Router of the API family: voices, faces, sources and avatar profiles of the catalogue.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/catalog" and tag "catalog"; create_app mounts it.
tessarine_shared::Router catalog_router();

}  // namespace server::routes
