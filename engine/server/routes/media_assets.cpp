/*
 * Builds the media library's router under "/media-assets", apart from "/media".
 */
#include "server/routes/media_assets.h"

namespace server::routes {

tessarine_shared::Router media_assets_router() {
  tessarine_shared::Router router("/media-assets", "media-assets");
  return router;
}

}  // namespace server::routes
