#pragma once
// Router of the API family: campaign storyboards. Compiles a campaign (a dry
// run by default), commits it as a project on request and hands the slow
// work (media jobs, visual candidates, narration rewrites) to the
// background; fronts copy naturalisation and evaluation for campaign copy.
#include "jobs/campaign/background_pool.h"
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/campaigns" and tag "campaigns"; create_app
// mounts it. Its background work runs on `pool`, which must outlive it.
tessarine_shared::Router campaigns_router(jobs::campaign::BackgroundPool& pool);

}  // namespace api
