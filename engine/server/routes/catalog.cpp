/*
 * Hands its caller a newly built router for the catalogue.
 */
#include "server/routes/catalog.h"

namespace server::routes {

tessarine_shared::Router catalog_router() {
  tessarine_shared::Router router("/catalog", "catalog");
  return router;
}

}  // namespace server::routes
