/*
 * Builds the router for backups under the "/backups" prefix.
 */
#include "server/routes/backup.h"

namespace server::routes {

tessarine_shared::Router backup_router() {
  tessarine_shared::Router router("/backups", "backups");
  return router;
}

}  // namespace server::routes
