#include "peer_standin.h"

#include <fstream>
#include <stdexcept>

#include "base/http_client.h"

namespace e2e {
namespace {

// A null body sends none at all, while an empty object is sent as "{}", as reset_requests() does.
nlohmann::json control(const std::string& method, const std::string& url, const nlohmann::json& body = nullptr) {
  base::HttpRequest req{.method = method, .url = url};
  if (!body.is_null()) {
    req.body = body.dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto res = base::http_request(req);
  if (res.status != 200) throw std::runtime_error("peer stand-in refused " + url + ": " + res.body);
  return nlohmann::json::parse(res.body);
}

}  // namespace

PeerStandin::PeerStandin(const PeerStandinOptions& options) {
  auto script = dir_.path() / "script.json";
  std::ofstream(script) << options.script.dump();
  port_ = options.port ? options.port : free_port();
  std::vector<std::string> argv = {bin("standin-peer"), "--port", std::to_string(port_), "--role", options.role,
                                   "--api-version", options.api_version, "--contract-version", options.contract_version,
                                   "--script", script.string()};
  if (options.connection_id) argv.insert(argv.end(), {"--connection-id", *options.connection_id});
  if (options.plugin_id) argv.insert(argv.end(), {"--plugin-id", *options.plugin_id});
  // In a folder of its own, as a peer engine runs in its own: a relative
  // output path a test sends lands there, not in the test's folder.
  program_ = std::make_unique<Program>(argv, std::map<std::string, std::string>{}, dir_.path());
  // Polls a control route, which the request list leaves out, so tests can compare exact request
  // counts.
  if (wait_http(port_, "/__requests") != 200) throw std::runtime_error("peer stand-in did not start: " + program_->output());
}

// Members die in reverse order: the process first, then the folder it works in.
PeerStandin::~PeerStandin() = default;

std::string PeerStandin::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void PeerStandin::script(const std::string& path, const nlohmann::json& answers) {
  nlohmann::json body = {{"path", path}};
  // An array always means a list of answers, so {"stall": true} travels as "answer" and [a, b] as
  // "answers".
  body[answers.is_array() ? "answers" : "answer"] = answers;
  control("PUT", url() + "/__script", body);
}

nlohmann::json PeerStandin::requests() const { return control("GET", url() + "/__requests"); }

void PeerStandin::reset_requests() { control("POST", url() + "/__requests/reset", nlohmann::json::object()); }

void PeerStandin::publish(const std::filesystem::path& file, const nlohmann::json& extra) {
  nlohmann::json body = extra;
  // Set after copying `extra`, so `extra` cannot redirect the file.
  body["file"] = file.string();
  control("POST", url() + "/__publish", body);
}

void PeerStandin::stop() { program_.reset(); }

}  // namespace e2e
