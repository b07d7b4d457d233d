#pragma once
// The stand-in family auth server (build/bin/standin-auth-server) as a test
// fixture: started on a free loopback port with a token table, stopped when
// the object dies or on stop().
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support.h"

namespace e2e {

// The behaviour of a valid account "<id>" with the e-mail "<id>@example.test",
// verified; `extra` members (such as "tier" or "products") are merged in.
nlohmann::json standin_user(const std::string& id, const nlohmann::json& extra);
nlohmann::json standin_user(const std::string& id);

class AuthStandin {
 public:
  // `table`: {"<token>": behaviour} as the stand-in's --tokens file takes it.
  explicit AuthStandin(const nlohmann::json& table);
  ~AuthStandin();

  int port() const { return port_; }
  // The base URL to put in QUORVANE_AUTH_SERVER.
  std::string url() const;
  // Calls of GET /auth/validate so far: for one token, and in all.
  int calls(const std::string& token) const;
  int total_calls() const;
  // Replaces one token's behaviour while running.
  void set(const std::string& token, const nlohmann::json& behaviour);
  // Kills the server: later validations meet a refused connection.
  void stop();

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Program> program_;
};

}  // namespace e2e
