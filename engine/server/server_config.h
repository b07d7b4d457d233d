#pragma once
// Fixed settings of the engine's HTTP server.
#include <string>
#include <vector>

namespace server {

// The engine's port when neither its first argument nor QUORVANE_ENGINE_PORT
// names one. (The host defaults to the runner's loopback address.)
inline constexpr int API_PORT = 8765;

// The application's identity; the version is also the connection manifest's.
inline constexpr const char* APP_TITLE = "Quorvane";
inline constexpr const char* APP_VERSION = "0.2.0";

// The web origins that may call the API from a browser: the web UI's two
// development servers and the desktop shell's web view. The CORS layer and
// the 500 answer both use this list.
const std::vector<std::string>& CORS_ALLOW_ORIGINS();

}  // namespace server
