#pragma once
// An engine under test behind its access-token gate: the auth stand-in knows
// "alice-token" as alice, and the engine runs on a free loopback port with a
// fresh data folder that holds its database. Calls carry that token.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth_standin.h"
#include "base/http_client.h"
#include "support.h"

namespace e2e {

struct GatedAnswer {
  long status = 0;
  nlohmann::json body;  // discarded when the answer is not JSON
  std::string text;
};

class GatedEngine {
 public:
  GatedEngine() : auth_(nlohmann::json{{"alice-token", standin_user("alice")}}) {}

  // Starts the engine with `extra` in its environment; the status of its
  // /health once it answers within `limit` (stretched by the load), or nullopt.
  std::optional<long> start(std::map<std::string, std::string> extra = {},
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    port_ = free_port();
    extra.insert({{"QUORVANE_AUTH_SERVER", auth_.url() + "/"},
                  {"QUORVANE_DB_PATH", (data_.path() / "quorvane.db").string()}});
    engine_ = std::make_unique<Program>(std::vector<std::string>{bin("quorvane-engine"), std::to_string(port_)},
                                        engine_env(data_.path(), std::move(extra)));
    return wait_http(port_, "/health", limit);
  }

  // `method` on `target`, with `body` of `content_type`; with the token
  // unless `bearer` is false.
  GatedAnswer call(const std::string& method, const std::string& target,
                   std::optional<std::string> body = std::nullopt,
                   const std::string& content_type = "application/json", bool bearer = true) const {
    base::HttpRequest r{.method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + target};
    if (bearer) r.headers.emplace_back("Authorization", "Bearer alice-token");
    if (body) {
      r.body = std::move(body);
      r.headers.emplace_back("Content-Type", content_type);
    }
    auto res = base::http_request(r);
    return {res.status, nlohmann::json::parse(res.body, nullptr, false), res.body};
  }

  // `bytes` posted to `target` as the form's file `filename` of `type`, in
  // the form field `field`.
  GatedAnswer upload(const std::string& target, const std::string& filename, const std::string& bytes,
                     const std::string& type = "application/octet-stream", bool bearer = true,
                     const std::string& field = "file") const {
    const std::string form = "--b0undary\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
                             "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--b0undary--\r\n";
    return call("POST", target, form, "multipart/form-data; boundary=b0undary", bearer);
  }

  const std::filesystem::path& data() const { return data_.path(); }
  // What the engine printed so far; empty before start().
  std::string output() const { return engine_ ? engine_->output() : std::string(); }

 private:
  TempDir data_;
  AuthStandin auth_;
  int port_ = 0;
  std::unique_ptr<Program> engine_;
};

}  // namespace e2e
