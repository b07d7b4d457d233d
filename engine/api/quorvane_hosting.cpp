/*
 * Serves a built web UI from one folder, compressed where the client allows it. A middleware
 * answers browser navigations to app-shell paths with index.html ahead of the routes and passes
 * other requests on. The asset route and the catch-all turn the rest of the URL into a file with
 * confined_file, then hand the result, or its absence, to send_file, which picks a coding and a
 * body. The handlers share one cache of compressed bodies, guarded by a mutex.
 */
#include "api/quorvane_hosting.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/text.h"
#include "base/files.h"
#include "server/app_paths.h"
#include "tessarine_shared/http_error.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using tessarine_shared::Request;
using tessarine_shared::Response;

std::string normalised(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p.empty() ? "/" : p;
}

// The entries themselves are not normalised, so they must be stored without a trailing slash. The
// "/" test after the prefix keeps an entry "/app" from taking "/apple": at index 4 "/app/x" has
// "/", while "/apple" has "l".
bool matches_any(const std::string& raw_path, const std::vector<std::string>& entries) {
  std::string path = normalised(raw_path);
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    if (path == entry) return true;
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

// Text compresses to about a third; images, fonts and media are compressed
// already and are sent as they are.
bool is_compressible(const std::string& content_type) {
  // The text types are matched by prefix because they carry a charset, the others by equality;
  // giving "application/json" a charset in the table above would stop its compression here.
  return content_type.rfind("text/", 0) == 0 || content_type == "application/json" ||
         content_type == "image/svg+xml" || content_type == "application/manifest+json";
}

// Also half of the cache key in CompressedFiles, whose callers must pass gzip or br: there,
// anything but br is packed as gzip.
enum class Coding { identity, gzip, br };

// The coding to send under an Accept-Encoding value: Brotli when it is
// accepted at least as much as gzip, then gzip, else none. A q of 0 refuses
// a coding; "*" stands for every coding the value does not name.
Coding accepted_coding(const std::optional<std::string>& header) {
  if (!header) return Coding::identity;
  std::map<std::string, double> weights;
  // Each round reads one comma-separated item. A trailing comma leaves start equal to the size,
  // which yields one last empty item that the name check drops. For "gzip, br;q=0.5" the weights
  // end as gzip 1 and br 0.5, so gzip is chosen; for "gzip;q=0, *" Brotli takes the 1 of "*" while
  // gzip stays refused.
  size_t start = 0;
  while (start <= header->size()) {
    size_t comma = header->find(',', start);
    std::string item = header->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t semi = item.find(';');
    std::string name = base::ascii_lower(base::trim(item.substr(0, semi)));
    double q = 1;
    if (semi != std::string::npos) {
      std::string param = base::trim(item.substr(semi + 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
        q = base::parse_real(base::trim(param.substr(2))).value_or(0);
    }
    if (!name.empty()) weights[name] = q;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto weight = [&](const std::string& name) {
    auto it = weights.find(name);
    if (it != weights.end()) return it->second;
    auto any = weights.find("*");
    return any == weights.end() ? 0.0 : any->second;
  };
  double br = weight("br"), gzip = weight("gzip");
  if (br > 0 && br >= gzip) return Coding::br;
  return gzip > 0 ? Coding::gzip : Coding::identity;
}

std::string brotli_compressed(const std::string& data) {
  // size is the capacity going into the encoder and the length written coming out, hence the
  // resize below. The bound is 0 when the input is too large to have one.
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) throw std::runtime_error("too large for Brotli");
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(size);
  return out;
}

std::string gzip_compressed(const std::string& data) {
  // zlib counts its input in a uInt, so a larger size would be cut short by the cast to avail_in
  // below.
  if (data.size() > std::numeric_limits<uInt>::max()) throw std::runtime_error("too large for gzip");
  z_stream z{};
  // 15 + 16: the largest window, wrapped as gzip rather than zlib.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip compression failed");
  // deflateBound gives room for the whole result, so a single deflate call with Z_FINISH must
  // reach Z_STREAM_END. deflateEnd runs before the throw, so the stream's memory is released on
  // failure too.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return out;
}

// Each file of the interface compressed once per coding and kept while the
// file keeps its modification time and size; an edited file (a rebuilt
// interface) is compressed again on its next request.
class CompressedFiles {
 public:
  // The file's bytes in `coding`, or nullopt when it cannot be read or compressed.
  std::optional<std::string> body(const fs::path& file, Coding coding) {
    std::error_code ec;
    // The stamp is taken before the read. If the file changes in between, newer bytes are kept
    // under the older stamp and the next request compresses again; a stamp taken afterwards could
    // keep old bytes as current.
    auto modified = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    auto key = std::make_pair(file.string(), coding);
    {
      // The lock covers the lookup and the store but not the slow compression, so other requests
      // are not held up. Two first requests for one file may both compress it, and the later store
      // replaces the earlier.
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.modified == modified && it->second.size == size) return it->second.body;
    }
    auto plain = base::read_text(file);
    if (!plain) return std::nullopt;
    std::string packed;
    try {
      packed = coding == Coding::br ? brotli_compressed(*plain) : gzip_compressed(*plain);
    } catch (const std::runtime_error&) {
      return std::nullopt;  // the plain file is sent instead
    }
    std::lock_guard lock(mutex_);
    entries_[key] = Entry{modified, size, packed};
    return packed;
  }

 private:
  struct Entry {
    fs::file_time_type modified;
    std::uintmax_t size = 0;
    std::string body;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, Coding>, Entry> entries_;
};

// A missing path is a 404. When no compressed body can be had, control falls through to the plain
// file, so a failed compression costs size and not the answer.
Response send_file(const Request& req, const std::optional<fs::path>& file, CompressedFiles& compressed) {
  if (!file) return not_found();
  std::string type = content_type_of(*file);
  const bool compressible = is_compressible(type);
  // A byte range counts bytes of the plain file, so ranges are served from it.
  Coding coding = compressible && !req.header("Range") ? accepted_coding(req.header("Accept-Encoding"))
                                                       : Coding::identity;
  if (coding != Coding::identity) {
    if (auto body = compressed.body(*file, coding)) {
      Response r;
      r.set_header("Content-Type", type);
      r.set_header("Content-Encoding", coding == Coding::br ? "br" : "gzip");
      r.set_header("Vary", "Accept-Encoding");
      r.body = std::move(*body);
      return r;
    }
  }
  try {
    Response r = tessarine_shared::file_response(req, *file, type, tessarine_shared::FileSource::interface_bundle);
    // Caches must not hand this plain answer to a client that takes a compressed one.
    if (compressible) r.set_header("Vary", "Accept-Encoding");
    return r;
  } catch (const tessarine_shared::HttpError&) {
    return not_found();  // vanished between the check and the open
  }
}

Response send_index(const Request& req, const fs::path& dist, CompressedFiles& compressed) {
  return send_file(req, confined_file(dist, "index.html"), compressed);
}

}  // namespace

bool is_app_shell_path(const std::string& path) { return matches_any(path, server::APP_SHELL_ROUTES()); }

bool is_non_spa_path(const std::string& path) { return matches_any(path, server::NON_SPA_ROUTE_PREFIXES()); }

bool should_serve_app_shell(const std::string& path, const std::string& method, bool accepts_html) {
  if (method != "GET" || !accepts_html) return false;
  // A path on both lists is not given the shell: the non-SPA list wins.
  return is_app_shell_path(path) && !is_non_spa_path(path);
}

std::optional<fs::path> confined_file(const fs::path& root, const std::string& rest) {
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  if (rest.find('\\') != std::string::npos || rest.find('\0') != std::string::npos) return std::nullopt;
  size_t start = 0;
  // Only whole segments are compared, so "app..js" passes and "a/../b" does not. Empty and "."
  // segments pass here and are left to the containment check below.
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string segment = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // ".." climbs out; a colon names a drive or stream on the desktop's platform.
    if (segment == ".." || segment.find(':') != std::string::npos) return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // relative_path drops any root from rest, because joining an absolute path with / would replace
  // root instead of extending it.
  fs::path candidate = root / fs::path(rest).relative_path();
  if (!base::is_within(root, candidate)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

void register_quorvane_hosting(tessarine_shared::HttpApp& app, const std::optional<fs::path>& dist_dir) {
  std::error_code ec;
  if (!dist_dir || !fs::is_directory(*dist_dir, ec)) return;
  const fs::path dist = *dist_dir;
  auto compressed = std::make_shared<CompressedFiles>();

  // Runs ahead of the routes: a browser opening an app-shell path gets the page even where a route
  // has the same path, while a request whose Accept lacks text/html goes on to that route.
  app.add_middleware([dist, compressed](Request& req, const tessarine_shared::Next& next) {
    bool html = req.header("Accept").value_or("").find("text/html") != std::string::npos;
    if (should_serve_app_shell(normalised(req.path), req.method, html)) return send_index(req, dist, *compressed);
    return next(req);
  });

  // If this folder is absent at registration, the route is not added and /assets URLs reach the
  // catch-all below.
  fs::path assets = dist / "assets";
  if (fs::is_directory(assets, ec)) {
    app.get("/assets/{file_path:path}", [assets, compressed](Request& req) {
      return send_file(req, confined_file(assets, req.path_param("file_path")), *compressed);
    });
  }
  app.get("/", [dist, compressed](Request& req) { return send_index(req, dist, *compressed); });
  // The order decides the answer. App-shell paths get the page, here whatever the Accept header
  // says, since the default arguments stand. Non-SPA paths get a 404, and whatever remains must
  // name a file in dist or is a 404 too.
  app.get("/{full_path:path}", [dist, compressed](Request& req) {
    const std::string& rest = req.path_param("full_path");
    std::string path = normalised("/" + rest);
    if (should_serve_app_shell(path)) return send_index(req, dist, *compressed);
    if (is_non_spa_path(path)) return not_found();
    return send_file(req, confined_file(dist, rest), *compressed);
  });
}

void register_quorvane_hosting(tessarine_shared::HttpApp& app) {
  register_quorvane_hosting(app, server::QUORVANE_DIST_DIR());
}

}  // namespace api
