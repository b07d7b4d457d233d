/*
 * Assembles the HTTP application from its layers, API routers, open routes and web hosting. The
 * short create_app supplies the dist directory and the lifecycle steps, and the long one builds
 * the app from them in a fixed order. Layers go on first, then the API routes through
 * register_api_routes, then the two open routes and finally the hosting. That order matters twice:
 * it decides which layer wraps which, and which route gets a path that several could match.
 */
#include "server/services/app_factory.h"

#include <nlohmann/json.hpp>

#include "server/app_paths.h"
#include "server/auth.h"
#include "server/quorvane_hosting.h"
#include "server/routes/assets.h"
#include "server/routes/auth_routes.h"
#include "server/routes/backup.h"
#include "server/routes/bootstrap_config.h"
#include "server/services/routes/campaigns.h"
#include "server/routes/catalog.h"
#include "server/routes/compositions.h"
#include "server/routes/connections.h"
#include "server/routes/dependencies.h"
#include "server/routes/doctor.h"
#include "server/routes/fonts.h"
#include "server/routes/hyperframes.h"
#include "server/routes/hyperframes_drafts.h"
#include "server/routes/media.h"
#include "server/routes/media_assets.h"
#include "server/routes/media_generation.h"
#include "server/routes/music.h"
#include "server/routes/nimbrel_proposals.h"
#include "server/routes/projects.h"
#include "server/services/routes/queue.h"
#include "server/services/startup_steps.h"
#include "server/services/routes/render.h"
#include "server/routes/settings.h"
#include "server/routes/timing_metrics.h"
#include "server/server_config.h"
#include "tessarine_shared/cors.h"
#include "tessarine_shared/error_responses.h"
#include "tessarine_shared/request_logging.h"

namespace server {
// Every router listed here is mounted behind the authentication gate; one that must answer without
// it belongs in UNGATED_ROUTERS.
std::vector<tessarine_shared::Router> API_ROUTERS() {
  using namespace routes;
  // The order is the mount order: projects comes before render, so a path
  // both declare under /projects is the projects router's.
  return {
      catalog_router(),          doctor_router(),      dependencies_router(),     projects_router(),
      render_router(),           queue_router(),       settings_router(),         bootstrap_config_router(),
      assets_router(),           backup_router(),      compositions_router(),     media_router(),
      media_assets_router(),     media_generation_router(), hyperframes_router(), hyperframes_drafts_router(),
      music_router(),            fonts_router(),       nimbrel_proposals_router(), campaigns_router(),
      timing_metrics_router(),
  };
}

// These are full mount prefixes, with API_PREFIX already in them. The same connections router goes
// under both, so a route added to it appears at two paths.
const std::vector<std::string>& CONNECTIONS_ROUTER_PREFIXES() {
  static const std::vector<std::string> prefixes = {std::string(API_PREFIX) + "/connections",
                                                    std::string(API_PREFIX) + "/plugins"};
  return prefixes;
}

std::vector<tessarine_shared::Router> UNGATED_ROUTERS() { return {routes::auth_router()}; }

void register_api_routes(tessarine_shared::HttpApp& app) {
  // The one gate for all API routers and for both connections mounts.
  const tessarine_shared::Gate gate = require_auth_or_ticket;
  for (const auto& router : API_ROUTERS()) app.include_router(router, std::string(API_PREFIX), gate);
  auto connections = routes::connections_router();
  for (const auto& prefix : CONNECTIONS_ROUTER_PREFIXES()) app.include_router(connections, prefix, gate);
  // No gate is passed, so requests reach these routers without going through
  // require_auth_or_ticket.
  for (const auto& router : UNGATED_ROUTERS()) app.include_router(router, std::string(API_PREFIX));
}

// The endpoint paths are plain texts that are not built from API_PREFIX, so a changed prefix has
// to be repeated here.
nlohmann::ordered_json connection_manifest() {
  nlohmann::ordered_json m;
  m["apiVersion"] = "1.0";
  m["connectionId"] = "quorvane";
  m["pluginId"] = "quorvane";
  m["name"] = "Quorvane";
  m["version"] = APP_VERSION;
  m["capabilities"] = {"storyboard", "composition-timeline", "music", "narration", "final-assembly"};
  nlohmann::ordered_json endpoints;
  endpoints["health"] = "/health";
  endpoints["doctor"] = "/api/doctor";
  endpoints["projects"] = "/api/projects";
  endpoints["plugins"] = "/api/plugins";
  m["endpoints"] = endpoints;
  return m;
}

std::unique_ptr<tessarine_shared::HttpApp> create_app() { return create_app(QUORVANE_DIST_DIR(), owner_steps()); }

std::unique_ptr<tessarine_shared::HttpApp> create_app(const std::optional<std::filesystem::path>& dist_dir,
                                                      LifecycleSteps steps) {
  // Each layer added wraps those added before it.
  auto app = std::make_unique<tessarine_shared::HttpApp>(APP_TITLE, APP_VERSION, app_lifespan(std::move(steps)));
  tessarine_shared::add_cors(*app, CORS_ALLOW_ORIGINS());
  // This layer wraps the CORS layer, so its own answers do not pass through CORS and it needs the
  // origin list itself.
  tessarine_shared::install_error_responses(*app, CORS_ALLOW_ORIGINS());
  // Added last of the three, so logging is the outermost and also sees the answers of the error
  // layer.
  tessarine_shared::install_request_logging(*app);
  register_api_routes(*app);
  // This route and the manifest are registered on the app directly and have no gate.
  app->get("/health", [](tessarine_shared::Request&) {
    return tessarine_shared::json_response(nlohmann::json{{"ok", true}});
  });
  app->get("/connections/manifest",
           [](tessarine_shared::Request&) { return tessarine_shared::ordered_json_response(connection_manifest()); });
  // Last: its catch-all route must come after every API and open route.
  register_quorvane_hosting(*app, dist_dir);
  return app;
}

}  // namespace server
