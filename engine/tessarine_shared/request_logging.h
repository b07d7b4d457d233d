#pragma once
// The request log: one line per HTTP request on "tessarine.requests",
// "METHOD PATH STATUS Nms". Never the query string, a header or the body, so
// tokens and tickets carried there never reach the log.
#include <chrono>
#include <string>
#include <vector>

#include "tessarine_shared/http_app.h"

namespace tessarine_shared {

// Path endings whose successful requests are not logged.
inline const std::vector<std::string> QUIET_SUFFIXES = {"/health", "/progress", "/preparation", "/status"};

// The layer itself. Status 500 and up logs at ERROR, 400-499 at WARNING,
// anything else at INFO unless the method is OPTIONS or the path, trailing
// slashes removed, ends with a quiet suffix. A streamed answer is logged
// once, when it has been sent whole. An error escaping the inner layers is
// logged "METHOD PATH 500 Nms (unhandled)" and passed on.
class RequestLogMiddleware {
 public:
  explicit RequestLogMiddleware(std::vector<std::string> quiet_suffixes = QUIET_SUFFIXES);
  Response operator()(Request& request, const Next& next) const;

 private:
  std::vector<std::string> quiet_suffixes_;
};

// Adds RequestLogMiddleware as the outermost layer so far; call it after the
// CORS layer and any gate layer so that it sees their answers too.
void install_request_logging(HttpApp& app, std::vector<std::string> quiet_suffixes = QUIET_SUFFIXES);

// The elapsed time as whole milliseconds, halves to the even neighbour.
std::string elapsed_ms_text(std::chrono::steady_clock::duration elapsed);

}  // namespace tessarine_shared
