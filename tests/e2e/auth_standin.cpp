#include "auth_standin.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/http_client.h"

namespace e2e {

nlohmann::json standin_user(const std::string& id, const nlohmann::json& extra) {
  nlohmann::json behaviour = {{"user", {{"id", id}, {"email", id + "@example.test"}}}, {"emailVerified", true}};
  // update() replaces whole top-level members: an `extra` with its own "user" drops the id and
  // e-mail set above.
  behaviour.update(extra);
  return behaviour;
}

nlohmann::json standin_user(const std::string& id) { return standin_user(id, nlohmann::json::object()); }

AuthStandin::AuthStandin(const nlohmann::json& table) {
  auto file = dir_.path() / "tokens.json";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server reads it.
  std::ofstream(file) << table.dump();
  port_ = free_port();
  program_ = std::make_unique<Program>(
      std::vector<std::string>{bin("standin-auth-server"), "--port", std::to_string(port_), "--tokens", file.string()},
      std::map<std::string, std::string>{});
  if (wait_http(port_, "/__calls") != 200)
    throw std::runtime_error("auth stand-in did not start: " + program_->output());
}

AuthStandin::~AuthStandin() = default;

std::string AuthStandin::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int AuthStandin::calls(const std::string& token) const {
  auto body = nlohmann::json::parse(base::http_request({.url = url() + "/__calls"}).body);
  // A token without an entry counts as 0 calls.
  return body["tokens"].value(token, 0);
}

int AuthStandin::total_calls() const {
  return nlohmann::json::parse(base::http_request({.url = url() + "/__calls"}).body)["total"].get<int>();
}

void AuthStandin::set(const std::string& token, const nlohmann::json& behaviour) {
  nlohmann::json body = {{"token", token}, {"behaviour", behaviour}};
  auto r = base::http_request({.method = "PUT", .url = url() + "/__tokens", .body = body.dump()});
  if (r.status != 200) throw std::runtime_error("stand-in refused the behaviour: " + r.body);
}

void AuthStandin::stop() { program_.reset(); }

}  // namespace e2e
