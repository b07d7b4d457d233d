#pragma once
// Router of the API family: HyperFrames drafts.
#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/hyperframes/drafts" and tag "hyperframes"; create_app mounts it.
tessarine_shared::Router hyperframes_drafts_router();

}  // namespace server::routes
