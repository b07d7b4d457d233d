#pragma once
// Hosting of a built web UI: its views answer index.html, /assets serves
// its files, and no URL reaches a file outside its folder.
#include <filesystem>
#include <optional>
#include <string>

#include "tessarine_shared/http_app.h"

namespace api {

// Path tests on a URL path, each first removing trailing slashes ("" becomes
// "/"). A path matches an entry when it equals it or continues it with "/";
// "/" matches only itself.
bool is_app_shell_path(const std::string& path);
bool is_non_spa_path(const std::string& path);
// True when the method is GET, HTML is accepted, and the path is an app-shell
// path that is not a non-SPA path.
bool should_serve_app_shell(const std::string& path, const std::string& method = "GET", bool accepts_html = true);

// The file that `rest` (a decoded URL path below the folder) names inside
// `root`, or nullopt: for an empty rest, a ".." segment, an absolute path, a
// drive or device name, a backslash or NUL, a path whose canonical form lies
// outside `root` (links included), or no regular file.
std::optional<std::filesystem::path> confined_file(const std::filesystem::path& root, const std::string& rest);

// Adds the hosting of the UI in `dist_dir` to `app` when that folder exists
// (nothing otherwise): the navigation layer, /assets, GET / and a last
// catch-all GET route. Call it after every other route is mounted.
void register_quorvane_hosting(tessarine_shared::HttpApp& app, const std::optional<std::filesystem::path>& dist_dir);
// The same with QUORVANE_DIST_DIR.
void register_quorvane_hosting(tessarine_shared::HttpApp& app);

}  // namespace api
