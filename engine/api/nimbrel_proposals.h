#pragma once
// Router of the API family: assistant proposals awaiting the user.
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/nimbrel/proposals" and tag "nimbrel"; create_app mounts it.
tessarine_shared::Router nimbrel_proposals_router();

}  // namespace api
