/*
 * Builds a new router on each call and returns it by value.
 */
#include "server/services/routes/render.h"

namespace server::routes {

tessarine_shared::Router render_router() {
  tessarine_shared::Router router("/projects", "render");
  return router;
}

}  // namespace server::routes
