/*
 * Builds the router that groups font paths under "/fonts".
 */
#include "server/routes/fonts.h"

namespace server::routes {

tessarine_shared::Router fonts_router() {
  tessarine_shared::Router router("/fonts", "fonts");
  return router;
}

}  // namespace server::routes
