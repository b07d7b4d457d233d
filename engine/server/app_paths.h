#pragma once
// Where a built web UI lies, and which URL paths belong to it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace server {

// The folder of a built web UI (its "index.html" and "assets"): the variable
// QUORVANE_DIST_DIR, trimmed, when set; nullopt otherwise (the installed
// engine has none: the desktop shell serves its own copy). Fixed at start-up
// (base::env::settle).
const std::optional<std::filesystem::path>& QUORVANE_DIST_DIR();
// Its "assets" folder, nullopt with it.
std::optional<std::filesystem::path> QUORVANE_ASSETS_DIR();

// The UI's views, answered with its index.html.
const std::vector<std::string>& APP_SHELL_ROUTES();
// Paths served as files from the UI folder.
const std::vector<std::string>& STATIC_ROUTE_PREFIXES();
// Paths the UI never answers: the API, the open routes, the reserved API
// description paths and the static prefixes.
const std::vector<std::string>& NON_SPA_ROUTE_PREFIXES();

}  // namespace server
