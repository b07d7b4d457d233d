/*
 * Answers the asset browser's routes: the allowed roots, a folder listing and the status of one
 * path setting. browse reads the settings once per request, derives the roots and the confinement
 * flag from that one copy, and passes both to browse_listing, which puts the access checks around
 * list_dir. The backup router calls the same browse_listing with a wider list of roots.
 */
#include "api/assets.h"

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "pellowin_core/backup.h"
#include "pellowin_core/settings.h"
#include "server/db.h"
#include "server/models/api_records.h"
#include "api/route_params.h"
#include "api/settings.h"
#include "tessarine_shared/http_error.h"

namespace api {

namespace {

using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

constexpr const char* kOutside = "Path is outside the allowed asset folders.";

Response browse(const Request& request) {
  const auto settings = current_settings();
  const auto roots = pellowin_core::browse_roots(settings, server::PROJECTS_DIR());
  const bool confined = pellowin_core::is_confined(settings);
  auto path = request.query_param("path");
  // An empty "path=" counts as no path, so the listing begins at the start folder.
  if (path && path->empty()) path.reset();
  // The first root is the start folder; with no roots the start stays null and list_dir chooses
  // the folder itself.
  auto listed = browse_listing(path, comma_separated_query(request, "exts"), roots, confined,
                               roots.empty() ? std::nullopt : std::optional<std::string>(roots.front()));

  server::models::AssetBrowseListing answer;
  answer.path = listed.path;
  answer.parent = listed.parent;
  answer.dirs = std::move(listed.dirs);
  answer.files = std::move(listed.files);
  answer.roots = roots;
  answer.confined = confined;
  return tessarine_shared::json_response(base::dump(answer));
}

Response status(const Request& request) {
  const std::string key = required_query(request, "key");
  // Only keys of path settings get past this line, so the route does not report the value of
  // another kind of setting.
  if (!pellowin_core::is_path_setting(key)) throw HttpError(400, "Not a path setting: " + key);
  auto s = pellowin_core::path_setting_status(current_settings(), key);
  server::models::AssetPathStatus answer{s.key, s.value, s.set, s.exists, s.is_file, s.expects_file};
  return tessarine_shared::json_response(base::dump(answer));
}

}  // namespace

pellowin_core::DirEntries browse_listing(const std::optional<std::string>& path,
                                         const std::optional<std::vector<std::string>>& suffixes,
                                         const std::vector<std::string>& roots, bool confined,
                                         const std::optional<std::string>& start) {
  if (path) base::require_path_text(*path, {"query", "path"});
  // The requested path is checked before list_dir reads the folder. A listing that begins at
  // `start` skips this check and is covered by the one on the listed path.
  if (path && confined && !pellowin_core::is_within_roots(*path, roots)) throw HttpError(403, kOutside);
  auto listed = pellowin_core::list_dir(path ? path : start, suffixes);
  // A path that was no folder lists the home folder instead, which may lie
  // outside the roots.
  if (confined && !pellowin_core::is_within_roots(listed.path, roots)) throw HttpError(403, kOutside);
  // At a root the parent lies outside: with root /a/b, listing /a/b would offer /a, which the
  // checks above answer with 403. Null tells the browser there is no way up.
  if (confined && listed.parent && !pellowin_core::is_within_roots(*listed.parent, roots)) listed.parent.reset();
  return listed;
}

tessarine_shared::Router assets_router() {
  tessarine_shared::Router router("/assets", "assets");
  router.get("/roots", [](Request&) -> Response {
    return tessarine_shared::json_response(pellowin_core::browse_roots(current_settings(), server::PROJECTS_DIR()));
  });
  router.get("/browse", [](Request& request) { return browse(request); });
  router.get("/status", [](Request& request) { return status(request); });
  return router;
}

}  // namespace api
