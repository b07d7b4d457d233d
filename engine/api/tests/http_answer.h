#pragma once
// One HTTP answer as tests of served routers read it: status, body as text
// and as JSON (discarded when not JSON), and headers.
#include <httplib.h>

#include <string>

#include <nlohmann/json.hpp>

namespace api_tests {

struct Answer {
  int status = 0;  // 0 when no answer came
  nlohmann::json body;
  std::string text;
  httplib::Headers headers;

  // The first value of header `name`, or "".
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline Answer answer(const httplib::Result& res) {
  Answer a;
  if (!res) return a;
  a.status = res->status;
  a.text = res->body;
  a.headers = res->headers;
  a.body = nlohmann::json::parse(res->body, nullptr, false);
  return a;
}

}  // namespace api_tests
