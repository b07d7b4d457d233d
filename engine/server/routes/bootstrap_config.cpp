/*
 * Builds the router that puts bootstrap configuration under its own prefix.
 */
#include "server/routes/bootstrap_config.h"

namespace server::routes {

tessarine_shared::Router bootstrap_config_router() {
  tessarine_shared::Router router("/bootstrap-config", "bootstrap-config");
  return router;
}

}  // namespace server::routes
