/*
 * Builds a router nested below "/hyperframes" that shares the "hyperframes" tag.
 */
#include "server/routes/hyperframes_drafts.h"

namespace server::routes {

tessarine_shared::Router hyperframes_drafts_router() {
  tessarine_shared::Router router("/hyperframes/drafts", "hyperframes");
  return router;
}

}  // namespace server::routes
