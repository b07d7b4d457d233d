#pragma once
// Router of the API family: HyperFrames blocks and compositions.
#include "jobs/hyperframes_status_registry.h"
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/hyperframes" and tag "hyperframes";
// create_app mounts it. Its renders are those of `renders`, which must
// outlive it.
tessarine_shared::Router hyperframes_router(jobs::hyperframes_status_registry::StatusRegistry& renders);

}  // namespace api
