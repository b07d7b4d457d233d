/*
 * Returns a newly constructed router and keeps no shared state.
 */
#include "server/routes/dependencies.h"

namespace server::routes {

tessarine_shared::Router dependencies_router() {
  tessarine_shared::Router router("", "");
  return router;
}

}  // namespace server::routes
