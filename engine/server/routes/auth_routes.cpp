/*
 * Returns a fresh auth router by value, owned by its caller.
 */
#include "server/routes/auth_routes.h"

namespace server::routes {

tessarine_shared::Router auth_router() {
  tessarine_shared::Router router("/auth", "auth");
  return router;
}

}  // namespace server::routes
