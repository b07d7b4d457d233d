#include "server/routes/media_generation.h"

namespace server::routes {

tessarine_shared::Router media_generation_router() {
  tessarine_shared::Router router("/media-generation", "media-generation");
  return router;
}

}  // namespace server::routes
