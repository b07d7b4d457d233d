/*
 * Builds the "/media" router, separate from the "/media-assets" one.
 */
#include "server/routes/media.h"

namespace server::routes {

tessarine_shared::Router media_router() {
  tessarine_shared::Router router("/media", "media");
  return router;
}

}  // namespace server::routes
