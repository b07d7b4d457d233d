#pragma once
// What the tests of the peer clients share: environment variables set for
// one test, the outcome of a call as one text, and the requests a stand-in
// peer received.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/errors.h"
#include "peer_standin.h"

namespace server_tests {

// One variable of the environment overlay, set for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), old_(base::env::get(name_)) {
    base::env::set_overlay(name_, value);
  }
  ~ScopedEnv() { base::env::set_overlay(name_, old_.value_or("")); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// "<short type name>: <message>" of what `call` throws, or "" when it returns.
template <class F>
std::string outcome_of(const F& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return base::short_type_name(e) + ": " + e.what();
  }
  return "";
}

// The requests of `peer` with this method and path.
inline std::vector<nlohmann::json> requests_to(const e2e::PeerStandin& peer, const std::string& method,
                                               const std::string& path) {
  std::vector<nlohmann::json> out;
  for (const auto& r : peer.requests())
    if (r["method"] == method && r["path"] == path) out.push_back(r);
  return out;
}

}  // namespace server_tests
