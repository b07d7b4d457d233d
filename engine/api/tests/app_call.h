#pragma once
// One request handled by an app in process, as route tests send it: a method,
// a target with its query, and a JSON body when given.
#include <string>

#include <nlohmann/json.hpp>

#include "tessarine_shared/http_app.h"

namespace api_tests {

struct JsonAnswer {
  int status;
  nlohmann::json body;  // discarded (null) when empty, a parse failure when not JSON
};

inline JsonAnswer call_app(const tessarine_shared::HttpApp& app, const std::string& method,
                           const std::string& target, const nlohmann::json& body = nullptr) {
  tessarine_shared::Request r;
  r.method = method;
  tessarine_shared::set_target(r, target);
  if (!body.is_null()) r.body = body.dump();
  auto res = app.handle(r);
  return {res.status, res.body.empty() ? nlohmann::json() : nlohmann::json::parse(res.body, nullptr, false)};
}

}  // namespace api_tests
