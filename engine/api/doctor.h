#pragma once
// Router of the API family: the doctor report (GET /doctor).
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "" and tag ""; create_app mounts it.
tessarine_shared::Router doctor_router();

}  // namespace api
