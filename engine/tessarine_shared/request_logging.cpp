/*
 * Logs requests with their method, path, status and duration. The middleware times the handler it
 * wraps, then writes the line at once for a complete response or leaves it to a finish callback
 * for a streamed one. The status picks the level, and the quiet rules can silence only lines below
 * 400.
 */
#include "tessarine_shared/request_logging.h"

#include <string>

#include "base/log.h"
#include "base/numbers.h"
#include "tessarine_shared/log_text.h"

namespace tessarine_shared {
namespace {

std::shared_ptr<spdlog::logger> requests_logger() { return base::log::get("tessarine.requests"); }

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_quiet(const std::string& method, const std::string& path, const std::vector<std::string>& suffixes) {
  if (method == "OPTIONS") return true;
  // Trailing slashes are dropped so that "/api/health/" matches the suffix "/health". A suffix
  // that itself ends in "/" therefore matches nothing, and an empty one matches every path.
  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  for (const auto& suffix : suffixes)
    if (ends_with(trimmed, suffix)) return true;
  return false;
}

void write_line(const std::string& method, const std::string& path, int status,
                std::chrono::steady_clock::time_point start, const std::vector<std::string>& quiet) {
  auto logger = requests_logger();
  std::string line = method + " " + loggable_path(path) + " " + std::to_string(status) + " " +
                     elapsed_ms_text(std::chrono::steady_clock::now() - start);
  if (status >= 500) {
    // The line is passed as an argument, not as the format, so braces in a path are not read as
    // placeholders.
    logger->error("{}", line);
  } else if (status >= 400) {
    logger->warn("{}", line);
  } else if (!is_quiet(method, path, quiet)) {
    logger->info("{}", line);
  }
}

void write_unhandled(const std::string& method, const std::string& path, std::chrono::steady_clock::time_point start) {
  requests_logger()->error("{} {} 500 {} (unhandled)", method, loggable_path(path),
                           elapsed_ms_text(std::chrono::steady_clock::now() - start));
}

}  // namespace

std::string elapsed_ms_text(std::chrono::steady_clock::duration elapsed) {
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  return std::to_string(static_cast<long long>(base::round_half_even(ms, 0))) + "ms";
}

RequestLogMiddleware::RequestLogMiddleware(std::vector<std::string> quiet_suffixes)
    : quiet_suffixes_(std::move(quiet_suffixes)) {}

Response RequestLogMiddleware::operator()(Request& request, const Next& next) const {
  auto start = std::chrono::steady_clock::now();
  // Copies: the handler may change the request, the line names what arrived.
  std::string method = request.method, path = request.path;
  Response response;
  try {
    response = next(request);
  } catch (...) {
    // No response exists at this point, so the line states 500 itself; the exception then goes on
    // to the outer layers.
    write_unhandled(method, path, start);
    throw;
  }
  if (!response.is_streaming()) {
    write_line(method, path, response.status, start, quiet_suffixes_);
    return response;
  }
  // The body is still to be sent, so the line waits for its end and the time includes the
  // streaming. The callback holds copies because it can run after this call has returned, when the
  // locals are gone.
  response.on_finish.push_back(
      [method, path, status = response.status, start, quiet = quiet_suffixes_](bool failed) {
        if (failed) write_unhandled(method, path, start);
        else write_line(method, path, status, start, quiet);
      });
  return response;
}

void install_request_logging(HttpApp& app, std::vector<std::string> quiet_suffixes) {
  app.add_middleware(RequestLogMiddleware(std::move(quiet_suffixes)));
}

}  // namespace tessarine_shared
