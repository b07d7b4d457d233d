/*
 * Answers which URL paths belong to the web UI and where its built files lie. The UI folder and
 * the route lists are function-local statics, built on first use and then shared by reference; the
 * assets folder is derived from the UI folder.
 */
#include "server/app_paths.h"

#include "base/env.h"
#include "server/auth.h"

namespace server {

const std::optional<std::filesystem::path>& QUORVANE_DIST_DIR() {
  static const std::optional<std::filesystem::path> dir = []() -> std::optional<std::filesystem::path> {
    auto value = base::env::non_blank("QUORVANE_DIST_DIR");
    if (!value) return std::nullopt;
    return std::filesystem::path(*value);
  }();
  return dir;
}

namespace {
// Registers a first call for settle time; the static inside then keeps that value, whatever the
// environment holds later.
[[maybe_unused]] const bool kDistDirSettled = base::env::at_settle([] { QUORVANE_DIST_DIR(); });
}  // namespace

std::optional<std::filesystem::path> QUORVANE_ASSETS_DIR() {
  const auto& dist = QUORVANE_DIST_DIR();
  if (!dist) return std::nullopt;
  return *dist / "assets";
}

const std::vector<std::string>& APP_SHELL_ROUTES() {
  static const std::vector<std::string> routes = {"/", "/projects", "/music", "/queue", "/settings", "/compositions"};
  return routes;
}

const std::vector<std::string>& STATIC_ROUTE_PREFIXES() {
  static const std::vector<std::string> prefixes = {"/assets", "/favicon.svg"};
  return prefixes;
}

const std::vector<std::string>& NON_SPA_ROUTE_PREFIXES() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> list = {std::string(API_PREFIX), "/health", "/docs", "/redoc", "/openapi.json"};
    // Adding a static prefix therefore also keeps it from being answered by the UI.
    for (const auto& p : STATIC_ROUTE_PREFIXES()) list.push_back(p);
    return list;
  }();
  return prefixes;
}

}  // namespace server
