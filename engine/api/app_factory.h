#pragma once
// The engine's one HTTP application.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/engine_services.h"
#include "tessarine_shared/http_app.h"
#include "tessarine_shared/router.h"

namespace api {

// The 21 feature routers, in mount order, each mounted under "/api" behind
// the gate; those that reach a runtime reach the one of `services`.
std::vector<tessarine_shared::Router> API_ROUTERS(EngineServices& services);
// Where the connections router is mounted (twice, gated), in order.
const std::vector<std::string>& CONNECTIONS_ROUTER_PREFIXES();
// Routers mounted under "/api" without the gate; their handlers check
// the bearer token themselves.
std::vector<tessarine_shared::Router> UNGATED_ROUTERS();

// Mounts API_ROUTERS, the connections router at each of its prefixes and
// UNGATED_ROUTERS, in that order.
void register_api_routes(tessarine_shared::HttpApp& app, EngineServices& services);

// The engine's connection manifest, the family's discovery contract, in its
// key order.
nlohmann::ordered_json connection_manifest();

// Assembles the application of API mode: CORS, the 500 answer, the request
// log, the routers, GET /health and GET /connections/manifest, then the
// web-UI hosting when a UI folder is present. Its lifespan is the start and
// stop of `services`, which must outlive it. Called once per process.
std::unique_ptr<tessarine_shared::HttpApp> create_app(EngineServices& services);
// The same with a chosen UI folder (nullopt: no hosting).
std::unique_ptr<tessarine_shared::HttpApp> create_app(const std::optional<std::filesystem::path>& dist_dir,
                                                      EngineServices& services);

}  // namespace api
