/*
 * Builds the allowed origins once, on the first call: two localhost ports, then the shared desktop
 * webview origins. Callers share one static list.
 */
#include "server/server_config.h"

#include "tessarine_shared/web_origins.h"

namespace server {

const std::vector<std::string>& CORS_ALLOW_ORIGINS() {
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> list = {"http://localhost:1420", "http://localhost:1421"};
    for (auto origin : tessarine_shared::DESKTOP_WEBVIEW_ORIGINS) list.emplace_back(origin);
    return list;
  }();
  return origins;
}

}  // namespace server
