/*
 * Builds the "/music" router, tagged "music", and adds no routes.
 */
#include "server/routes/music.h"

namespace server::routes {

tessarine_shared::Router music_router() {
  tessarine_shared::Router router("/music", "music");
  return router;
}

}  // namespace server::routes
