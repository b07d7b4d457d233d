/*
 * Serves a built single-page UI from a folder on disk and decides for each request between the
 * index page, a file and a 404. Registration adds a middleware that answers page loads of app
 * routes before passing anything on, then GET routes for assets, the root and a catch-all. File
 * paths taken from a URL go through confined_file, and send_file turns its empty result into a
 * 404. Without an existing folder nothing is registered.
 */
#include "server/quorvane_hosting.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "base/files.h"
#include "server/app_paths.h"
#include "tessarine_shared/http_error.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using tessarine_shared::Request;
using tessarine_shared::Response;

// Makes "/a/" and "/a" compare equal; an empty path, or one of slashes alone, becomes "/".
std::string normalised(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p.empty() ? "/" : p;
}

bool matches_any(const std::string& raw_path, const std::vector<std::string>& entries) {
  std::string path = normalised(raw_path);
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    if (path == entry) return true;
    // A prefix counts only at a segment boundary: entry "/a" matches "/a/b" but not "/ab". Entries
    // must be written without a trailing slash, because the character after the entry has to be
    // the slash. The entry "/" matches the root alone.
    return entry != "/" && path.size() > entry.size() && path.compare(0, entry.size(), entry) == 0 &&
           path[entry.size()] == '/';
  });
}

// The media types a built UI folder holds; anything else is sent as bytes.
std::string content_type_of(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".otf", "font/otf"}, {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"}, {".webmanifest", "application/manifest+json"},
      {".mp4", "video/mp4"}, {".webm", "video/webm"},
      {".mp3", "audio/mpeg"}, {".wav", "audio/x-wav"},
  };
  std::string ext = file.extension().string();
  ext = base::ascii_lower(std::move(ext));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

Response not_found() { return tessarine_shared::detail_response(404, "Not found"); }

Response send_file(const Request& req, const std::optional<fs::path>& file) {
  if (!file) return not_found();
  try {
    return tessarine_shared::file_response(req, *file, content_type_of(*file),
                                           tessarine_shared::FileSource::interface_bundle);
  } catch (const tessarine_shared::HttpError&) {
    return not_found();  // vanished between the check and the open
  }
}

Response send_index(const Request& req, const fs::path& dist) { return send_file(req, confined_file(dist, "index.html")); }

}  // namespace

bool is_app_shell_path(const std::string& path) { return matches_any(path, APP_SHELL_ROUTES()); }

bool is_non_spa_path(const std::string& path) { return matches_any(path, NON_SPA_ROUTE_PREFIXES()); }

bool should_serve_app_shell(const std::string& path, const std::string& method, bool accepts_html) {
  if (method != "GET" || !accepts_html) return false;
  // The excluded prefixes win when a path is in both lists.
  return is_app_shell_path(path) && !is_non_spa_path(path);
}

std::optional<fs::path> confined_file(const fs::path& root, const std::string& rest) {
  // Joining an absolute path onto root would replace root, so a leading slash is refused before
  // the join.
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  // A backslash separates folders on Windows, and a zero byte would end the name early in system
  // calls.
  if (rest.find('\\') != std::string::npos || rest.find('\0') != std::string::npos) return std::nullopt;
  size_t start = 0;
  // Whole segments are compared, so "a/../b" is refused at its second segment while "..b" passes.
  // With a trailing slash, start reaches rest.size(), where substr still validly gives an empty
  // segment.
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string segment = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // ".." climbs out; a colon names a drive or stream on the desktop's platform.
    if (segment == ".." || segment.find(':') != std::string::npos) return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  fs::path candidate = root / fs::path(rest).relative_path();
  if (!base::is_within(root, candidate)) return std::nullopt;
  std::error_code ec;
  // The error_code form makes a failed lookup count as no file instead of throwing.
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

void register_quorvane_hosting(tessarine_shared::HttpApp& app, const std::optional<fs::path>& dist_dir) {
  std::error_code ec;
  if (!dist_dir || !fs::is_directory(*dist_dir, ec)) return;
  // The handlers outlive this call, so they capture copies and not the reference parameter.
  const fs::path dist = *dist_dir;

  app.add_middleware([dist](Request& req, const tessarine_shared::Next& next) {
    // One URL can serve both a page and data: a browser navigation that accepts HTML gets the
    // index, while a request without "text/html" goes on to the other handlers. A missing Accept
    // header counts as not HTML.
    bool html = req.header("Accept").value_or("").find("text/html") != std::string::npos;
    if (should_serve_app_shell(normalised(req.path), req.method, html)) return send_index(req, dist);
    return next(req);
  });

  fs::path assets = dist / "assets";
  if (fs::is_directory(assets, ec)) {
    app.get("/assets/{file_path:path}",
            [assets](Request& req) { return send_file(req, confined_file(assets, req.path_param("file_path"))); });
  }
  app.get("/", [dist](Request& req) { return send_index(req, dist); });
  app.get("/{full_path:path}", [dist](Request& req) {
    const std::string& rest = req.path_param("full_path");
    // The route lists are compared with a leading slash, so "a/" is tested as "/a"; the file
    // lookup below takes the unchanged text.
    std::string path = normalised("/" + rest);
    if (should_serve_app_shell(path)) return send_index(req, dist);
    // Tested before the file lookup, so a path under an excluded prefix gets a 404 even when the
    // folder holds a file of that name.
    if (is_non_spa_path(path)) return not_found();
    return send_file(req, confined_file(dist, rest));
  });
}

void register_quorvane_hosting(tessarine_shared::HttpApp& app) { register_quorvane_hosting(app, QUORVANE_DIST_DIR()); }

}  // namespace server
