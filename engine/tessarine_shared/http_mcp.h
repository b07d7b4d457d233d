#pragma once
// A Model Context Protocol server over a line stream (JSON-RPC 2.0, one
// compact ASCII object per line) whose tools are read-only GETs on an engine
// that is already running. Every engine of the family configures one with its
// own name, endpoint variable and tool table.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/env.h"

namespace tessarine_shared {

inline constexpr const char* kMcpProtocolVersion = "2025-06-18";

// One tool: what clients see (name, description, input schema as JSON text)
// and the GET path it performs, which clients never see.
struct McpTool {
  std::string name;
  std::string description;
  std::string input_schema;  // JSON text of the "inputSchema" object
  std::string http_path;     // "x-http-path"
};

struct HttpMcpConfig {
  std::string name;     // serverInfo "name"; also the prefix of HTTP status failures
  std::string version;  // serverInfo "version"
  std::string endpoint_env;
  std::string default_endpoint;
  std::vector<McpTool> tools;
};

// A table of environment values that replaces the process environment
// (an empty table means the process's).
using McpEnv = base::env::Table;

// Whether an engine token may travel to `url`: base::url::is_secure_or_loopback.
// A token sent over plain http to another host would cross the network
// readable by anyone on the path.
bool may_send_token(const std::string& url);

class HttpMcpServer {
 public:
  explicit HttpMcpServer(HttpMcpConfig config);

  const HttpMcpConfig& config() const { return config_; }

  // The tool table as "tools/list" shows it: every key but "x-http-path".
  nlohmann::ordered_json tools() const;

  // The base URL in use: the endpoint variable of `env` (the process
  // environment when `env` is absent or empty) whenever present, even blank;
  // else the default. Trailing "/" removed.
  std::string endpoint(const std::optional<McpEnv>& env = std::nullopt) const;

  // The answer to one request object, or nullopt when none is due
  // (notifications, id-less unknown methods). `endpoint` and `env` replace
  // the configured ones. Throws only on a request that is not an object.
  std::optional<nlohmann::ordered_json> handle(const nlohmann::ordered_json& request,
                                               const std::optional<std::string>& endpoint = std::nullopt,
                                               const std::optional<McpEnv>& env = std::nullopt) const;

  // The MCP result of one tool: {"content": [{"type": "text", "text": the
  // fetched JSON indented by two, keys sorted}]}. Throws std::runtime_error
  // ("Unknown tool: {name}", "Tool {name} has no valid HTTP path", fetch
  // failures).
  nlohmann::ordered_json call_tool(const std::string& name, const std::optional<std::string>& endpoint = std::nullopt,
                                   const std::optional<McpEnv>& env = std::nullopt) const;

  // The parsed JSON of GET endpoint + `path` (5 s time-out, the engine token
  // header when one is set and may travel there). Throws "{name} returned
  // HTTP {status}" outside 2xx, the transport's or the parser's message
  // otherwise.
  nlohmann::ordered_json fetch_json(const std::string& path, const std::optional<std::string>& endpoint = std::nullopt,
                                    const std::optional<McpEnv>& env = std::nullopt) const;

  // Answers every line of `in` on `out` until `in` ends: blank lines are
  // skipped, a line that is not a JSON object (or whose handling fails) gets
  // error -32700 with id null. Each answer is one flushed line.
  void serve(std::istream& in, std::ostream& out) const;

 private:
  HttpMcpConfig config_;
};

}  // namespace tessarine_shared
