/*
 * Builds the "/settings" router, tagged "settings", and adds no routes.
 */
#include "server/routes/settings.h"

namespace server::routes {

tessarine_shared::Router settings_router() {
  tessarine_shared::Router router("/settings", "settings");
  return router;
}

}  // namespace server::routes
