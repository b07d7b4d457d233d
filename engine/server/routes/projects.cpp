#include "server/routes/projects.h"

namespace server::routes {

tessarine_shared::Router projects_router() {
  tessarine_shared::Router router("/projects", "projects");
  return router;
}

}  // namespace server::routes
