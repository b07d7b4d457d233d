/*
 * Builds a router with an empty prefix, tagged "timing-metrics", without routes.
 */
#include "server/routes/timing_metrics.h"

namespace server::routes {

tessarine_shared::Router timing_metrics_router() {
  tessarine_shared::Router router("", "timing-metrics");
  return router;
}

}  // namespace server::routes
