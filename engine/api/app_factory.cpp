#include "api/app_factory.h"

#include <nlohmann/json.hpp>

#include "server/app_paths.h"
#include "api/auth_gate.h"
#include "server/auth.h"
#include "api/quorvane_hosting.h"
#include "api/assets.h"
#include "api/auth_routes.h"
#include "api/backup.h"
#include "api/bootstrap_config.h"
#include "api/campaigns.h"
#include "api/catalog.h"
#include "api/compositions.h"
#include "api/connections.h"
#include "api/dependencies.h"
#include "api/doctor.h"
#include "api/fonts.h"
#include "api/hyperframes.h"
#include "api/hyperframes_drafts.h"
#include "api/media.h"
#include "api/media_assets.h"
#include "api/media_generation.h"
#include "api/music.h"
#include "api/nimbrel_proposals.h"
#include "api/projects.h"
#include "api/queue.h"
#include "api/render.h"
#include "api/settings.h"
#include "api/timing_metrics.h"
#include "base/disk_full.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "server/db.h"
#include "server/server_config.h"
#include "tessarine_shared/cors.h"
#include "tessarine_shared/error_responses.h"
#include "tessarine_shared/log_text.h"
#include "tessarine_shared/request_logging.h"

namespace api {
std::vector<tessarine_shared::Router> API_ROUTERS(EngineServices& services) {
  auto& compositions = services.composition_renders();
  // The order is the mount order: projects comes before render, so a path
  // both declare under /projects is the projects router's.
  return {
      catalog_router(),          doctor_router(),      dependencies_router(),     projects_router(services.queue()),
      render_router(services.renders(), compositions),
      queue_router(services.queue(), services.renders(), services.batches()),
      settings_router(),         bootstrap_config_router(),
      assets_router(),           backup_router(services.queue(), services.renders(), compositions),
      compositions_router(),     media_router(),
      media_assets_router(),     media_generation_router(), hyperframes_router(compositions),
      hyperframes_drafts_router(), music_router(services.music_jobs()), fonts_router(), nimbrel_proposals_router(),
      campaigns_router(services.campaign_pool()),
      timing_metrics_router(),
  };
}

const std::vector<std::string>& CONNECTIONS_ROUTER_PREFIXES() {
  static const std::vector<std::string> prefixes = {std::string(server::API_PREFIX) + "/connections",
                                                    std::string(server::API_PREFIX) + "/plugins"};
  return prefixes;
}

std::vector<tessarine_shared::Router> UNGATED_ROUTERS() { return {auth_router()}; }

void register_api_routes(tessarine_shared::HttpApp& app, EngineServices& services) {
  const tessarine_shared::Gate gate = require_auth_or_ticket;
  for (const auto& router : API_ROUTERS(services)) app.include_router(router, std::string(server::API_PREFIX), gate);
  auto connections = connections_router();
  for (const auto& prefix : CONNECTIONS_ROUTER_PREFIXES()) app.include_router(connections, prefix, gate);
  for (const auto& router : UNGATED_ROUTERS()) app.include_router(router, std::string(server::API_PREFIX));
}

nlohmann::ordered_json connection_manifest() {
  nlohmann::ordered_json m;
  m["apiVersion"] = "1.0";
  m["connectionId"] = "quorvane";
  m["pluginId"] = "quorvane";
  m["name"] = "Quorvane";
  m["version"] = server::APP_VERSION;
  m["capabilities"] = {"storyboard", "composition-timeline", "music", "narration", "final-assembly"};
  nlohmann::ordered_json endpoints;
  endpoints["health"] = "/health";
  endpoints["doctor"] = "/api/doctor";
  endpoints["projects"] = "/api/projects";
  endpoints["plugins"] = "/api/plugins";
  m["endpoints"] = endpoints;
  return m;
}

namespace {

// The folder a write that found the disk full went to, as far as its error
// tells it: the database's for a database write.
std::filesystem::path full_disk_folder(const std::exception& e) {
  if (dynamic_cast<const base::SqliteError*>(&e)) return server::DB_PATH().parent_path();
  if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&e); file && !file->path1().empty())
    return file->path1().parent_path();
  return {};
}

// Every write that found the disk full and that no route answered itself
// (every database save) answers 507 with the folder and the space left
// there, never the engine's 500 with the failing call's text.
tessarine_shared::Response answering_full_disks(tessarine_shared::Request& request,
                                                const tessarine_shared::Next& next) {
  try {
    return next(request);
  } catch (const std::exception& e) {
    if (!base::is_disk_full(e)) throw;
    base::log::get("tessarine.errors")
        ->warn("disk full on {} {}: {}", request.method, tessarine_shared::loggable_path(request.path), e.what());
    if (dynamic_cast<const base::DiskFullError*>(&e)) return tessarine_shared::detail_response(507, e.what());
    return tessarine_shared::detail_response(507, base::disk_full_text(full_disk_folder(e), "try again"));
  }
}

}  // namespace

std::unique_ptr<tessarine_shared::HttpApp> create_app(EngineServices& services) {
  return create_app(server::QUORVANE_DIST_DIR(), services);
}

std::unique_ptr<tessarine_shared::HttpApp> create_app(const std::optional<std::filesystem::path>& dist_dir,
                                                      EngineServices& services) {
  // Each layer added wraps those added before it.
  auto app = std::make_unique<tessarine_shared::HttpApp>(server::APP_TITLE, server::APP_VERSION, services.lifespan());
  // Innermost, so its answers get the CORS headers and the request log.
  app->add_middleware(answering_full_disks);
  tessarine_shared::add_cors(*app, server::CORS_ALLOW_ORIGINS());
  tessarine_shared::install_error_responses(*app, server::CORS_ALLOW_ORIGINS());
  tessarine_shared::install_request_logging(*app);
  register_api_routes(*app, services);
  app->get("/health", [](tessarine_shared::Request&) {
    return tessarine_shared::json_response(nlohmann::json{{"ok", true}});
  });
  app->get("/connections/manifest",
           [](tessarine_shared::Request&) { return tessarine_shared::ordered_json_response(connection_manifest()); });
  // Last: its catch-all route must come after every API and open route.
  register_quorvane_hosting(*app, dist_dir);
  return app;
}

}  // namespace api
