/*
 * Builds a router tagged "connections" and returns it by value.
 */
#include "server/routes/connections.h"

namespace server::routes {

tessarine_shared::Router connections_router() {
  tessarine_shared::Router router("", "connections");
  return router;
}

}  // namespace server::routes
