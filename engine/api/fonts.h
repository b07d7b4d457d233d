#pragma once
// Router of the API family: renderer fonts.
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/fonts" and tag "fonts"; create_app mounts it.
tessarine_shared::Router fonts_router();

}  // namespace api
