/*
 * Turns an exception that escaped every layer and handler into a logged JSON 500. The installed
 * handler rethrows the stored exception to learn its type, then builds the body and the log text
 * from it. HttpApp::handle calls it outside the middleware, so the CORS headers have to be added
 * here.
 */
#include "tessarine_shared/error_responses.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/log.h"
#include "tessarine_shared/cors.h"
#include "tessarine_shared/log_text.h"

namespace tessarine_shared {
namespace {

// A non-standard exception still gets an answer, under this name.
constexpr const char* kUnknownType = "UnknownError";

}  // namespace

nlohmann::json error_body(const std::exception& error) {
  std::string type = base::short_type_name(error);
  return nlohmann::json{{"detail", type + ": " + error.what()}, {"error", type}};
}

void install_error_responses(HttpApp& app, std::vector<std::string> allowed_origins,
                             std::shared_ptr<spdlog::logger> logger) {
  if (!logger) logger = base::log::get("tessarine.errors");
  app.set_unhandled_error_handler([allowed = std::move(allowed_origins), logger](const Request& req,
                                                                                 std::exception_ptr error) {
    nlohmann::json body;
    std::string trace;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      body = error_body(e);
      trace = base::log::describe(e);
    } catch (...) {
      // Something thrown that is no std::exception has no text to show, so detail is just
      // "UnknownError: ".
      body = {{"detail", std::string(kUnknownType) + ": "}, {"error", kUnknownType}};
      trace = std::string(kUnknownType) + ": (no message)";
    }
    logger->error("unhandled error on {} {}\n{}", req.method, loggable_path(req.path), trace);
    Response r = json_response(body, 500);
    auto origin = req.header("Origin");
    if (origin && is_allowed_origin(allowed, *origin)) {
      // Echoes the one matching origin; Vary keeps a cache from handing this answer to a page of
      // another origin.
      r.set_header("Access-Control-Allow-Origin", *origin);
      r.set_header("Vary", "Origin");
    }
    return r;
  });
}

}  // namespace tessarine_shared
