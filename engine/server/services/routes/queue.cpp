/*
 * Builds the router for the "/queue" prefix, tagged "queue".
 */
#include "server/services/routes/queue.h"

namespace server::routes {

tessarine_shared::Router queue_router() {
  tessarine_shared::Router router("/queue", "queue");
  return router;
}

}  // namespace server::routes
