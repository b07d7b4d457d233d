/*
 * Adds CORS handling to an app as one middleware. Preflights are answered here and never reach the
 * later handlers; other requests run normally, and their responses gain CORS headers only when the
 * origin is on the list.
 */
#include "tessarine_shared/cors.h"

#include <algorithm>

namespace tessarine_shared {
namespace {

constexpr const char* kAllMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr const char* kPreflightMaxAge = "600";

// Keeps an existing list: "Accept-Encoding" becomes "Accept-Encoding, Origin". Without this a
// shared cache could serve one origin's response to another.
void add_vary_origin(Response& r) {
  auto vary = r.header("Vary");
  if (!vary) {
    r.set_header("Vary", "Origin");
  } else if (vary->find("Origin") == std::string::npos) {
    r.set_header("Vary", *vary + ", Origin");
  }
}

Response preflight(const std::vector<std::string>& allowed, const Request& req) {
  std::string origin = req.header("Origin").value_or("");
  bool ok = is_allowed_origin(allowed, origin);
  Response r = ok ? text_response("OK", 200) : text_response("Disallowed CORS origin", 400);
  r.set_header("Vary", "Origin");
  r.set_header("Access-Control-Allow-Methods", kAllMethods);
  r.set_header("Access-Control-Max-Age", kPreflightMaxAge);
  // Every header is allowed, so the requested ones are mirrored back.
  if (auto requested = req.header("Access-Control-Request-Headers"))
    r.set_header("Access-Control-Allow-Headers", *requested);
  if (ok) r.set_header("Access-Control-Allow-Origin", origin);
  return r;
}

}  // namespace

// Exact text comparison, so scheme, port and letter case must match and "*" is no wildcard.
bool is_allowed_origin(const std::vector<std::string>& allowed, const std::string& origin) {
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

void add_cors(HttpApp& app, std::vector<std::string> allowed_origins) {
  app.add_middleware([allowed = std::move(allowed_origins)](Request& req, const Next& next) {
    auto origin = req.header("Origin");
    // A plain OPTIONS request lacking either header is not a preflight and goes on to the app.
    if (req.method == "OPTIONS" && origin && req.header("Access-Control-Request-Method"))
      return preflight(allowed, req);
    Response r = next(req);
    if (origin && is_allowed_origin(allowed, *origin)) {
      r.set_header("Access-Control-Allow-Origin", *origin);
      add_vary_origin(r);
    }
    return r;
  });
}

}  // namespace tessarine_shared
