/*
 * Builds the router under "/nimbrel/proposals", tagged "nimbrel", and adds no routes.
 */
#include "server/routes/nimbrel_proposals.h"

namespace server::routes {

tessarine_shared::Router nimbrel_proposals_router() {
  tessarine_shared::Router router("/nimbrel/proposals", "nimbrel");
  return router;
}

}  // namespace server::routes
