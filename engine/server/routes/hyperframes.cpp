/*
 * Builds the "/hyperframes" router, whose tag the drafts router also uses.
 */
#include "server/routes/hyperframes.h"

namespace server::routes {

tessarine_shared::Router hyperframes_router() {
  tessarine_shared::Router router("/hyperframes", "hyperframes");
  return router;
}

}  // namespace server::routes
