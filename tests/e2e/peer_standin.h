#pragma once
// The stand-in family peer (build/bin/standin-peer) as a test fixture:
// started on a free loopback port, stopped when the object dies or on stop().
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support.h"

namespace e2e {

struct PeerStandinOptions {
  std::string role = "generic";  // or "avatar", "instrument", "media", "assistant": that engine's API
  std::optional<std::string> connection_id;  // the manifest's "connectionId" (absent when not given)
  std::optional<std::string> plugin_id;      // the manifest's "pluginId"
  std::string api_version = "1.0";
  std::string contract_version = "1";  // the media role's "contractVersion"; "absent" leaves it out
  nlohmann::json script = nlohmann::json::object();  // {"<path>": answer | [answers]} from the start
  int port = 0;  // 0: a free loopback port (tests); benchmarks may name the family's fixed ports
};

class PeerStandin {
 public:
  explicit PeerStandin(const PeerStandinOptions& options = {});
  ~PeerStandin();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;
  // Scripts `path`: one answer object, or a list served in turn (the last
  // repeating); an answer {"pass": true, ...} lets the role answer.
  void script(const std::string& path, const nlohmann::json& answers);
  // The requests received so far (control routes left out).
  nlohmann::json requests() const;
  void reset_requests();
  // Writes an endpoint file naming this peer; `extra` may set "token",
  // "pid" (any JSON value instead of the real one) or "baseUrl".
  void publish(const std::filesystem::path& file, const nlohmann::json& extra = nlohmann::json::object());
  // Kills the peer: later calls meet a refused connection.
  void stop();

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Program> program_;
};

}  // namespace e2e
