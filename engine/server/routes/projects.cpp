/*
 * Builds the "/projects" router and lets add_project_timeline_routes register its routes before
 * returning it.
 */
#include "server/routes/projects.h"

#include "server/routes/project_timeline.h"

namespace server::routes {

tessarine_shared::Router projects_router() {
  tessarine_shared::Router router("/projects", "projects");
  add_project_timeline_routes(router);
  return router;
}

}  // namespace server::routes
