#pragma once
// Router of the API family: timing metrics (GET /timing-metrics).
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "" and tag "timing-metrics"; create_app mounts it.
tessarine_shared::Router timing_metrics_router();

}  // namespace api
