#pragma once
// The catch-all error answer: any error that no handler turned into an HTTP
// answer becomes a readable 500 that the web view may read across origins.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessarine_shared/http_app.h"

namespace spdlog {
class logger;
}

namespace tessarine_shared {

// {"detail": "<Type>: <message>", "error": "<Type>"}, the type being the
// error's short type name ("AppDependencyError").
nlohmann::json error_body(const std::exception& error);

// Registers the answer on `app`: logs "unhandled error on METHOD PATH" at
// ERROR on `logger` (default "tessarine.errors") with the error on the next
// line, then answers 500 with error_body, plus Access-Control-Allow-Origin
// and "Vary: Origin" when the request's Origin is one of `allowed_origins`.
void install_error_responses(HttpApp& app, std::vector<std::string> allowed_origins,
                             std::shared_ptr<spdlog::logger> logger = nullptr);

}  // namespace tessarine_shared
