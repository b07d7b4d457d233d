/*
 * Builds a new assets router on each call, keeping none.
 */
#include "server/routes/assets.h"

namespace server::routes {

tessarine_shared::Router assets_router() {
  tessarine_shared::Router router("/assets", "assets");
  return router;
}

}  // namespace server::routes
