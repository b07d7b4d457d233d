/*
 * Builds the exceptions that carry an HTTP status, a JSON detail and extra headers, with the
 * detail also rendered as the base error's message.
 */
#include "tessarine_shared/http_error.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace tessarine_shared {
namespace {

std::string message_of(const nlohmann::json& detail) {
  return detail.is_string() ? detail.get<std::string>() : base::dumps(detail);
}

}  // namespace

// Needed because a string literal converts equally well to std::string and to JSON, which would
// make the call ambiguous.
HttpError::HttpError(int status, const char* detail) : HttpError(status, std::string(detail)) {}

HttpError::HttpError(int status, const std::string& detail)
    : base::Error(detail), status_(status), detail_(std::make_shared<const nlohmann::json>(detail)) {}

HttpError::HttpError(int status, const nlohmann::json& detail)
    : base::Error(message_of(detail)), status_(status), detail_(std::make_shared<const nlohmann::json>(detail)) {}

HttpError& HttpError::with_header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

}  // namespace tessarine_shared
