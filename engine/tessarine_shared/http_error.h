#pragma once
// The errors a handler or gate throws to choose its answer. Anything else a
// handler throws becomes the engine's 500 answer.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "base/record.h"

namespace tessarine_shared {

// Answered with `status` and the body {"detail": detail}; the detail is a
// text or any JSON value (an object where a caller needs named fields).
class HttpError : public base::Error {
 public:
  HttpError(int status, const char* detail);
  HttpError(int status, const std::string& detail);
  HttpError(int status, const nlohmann::json& detail);

  int status() const noexcept { return status_; }
  const nlohmann::json& detail() const noexcept { return *detail_; }
  // Extra answer headers (Allow, Retry-After, ...).
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
  HttpError& with_header(std::string name, std::string value);

  const char* type_name() const noexcept override { return "HTTPException"; }

 private:
  int status_;
  std::shared_ptr<const nlohmann::json> detail_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// A request that fails validation is the records' ValidationError: answered
// 422 with {"detail": errors}, the list of {"type", "loc", "msg", "input"}
// objects that the records validator (or the JSON body reader) produced.
using ValidationError = base::ValidationError;

}  // namespace tessarine_shared
