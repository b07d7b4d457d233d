/*
 * Offers two fixed tools over MCP by forwarding to one shared HTTP-backed server object. Single
 * requests and whole streams reach the same instance, so both work from the same tool table.
 */
#include "cli/mcp_stdio.h"

#include <iostream>
#include <nlohmann/json.hpp>

namespace cli::mcp_stdio {
namespace {

// Accepts just the empty object: "additionalProperties" is false, so {"x": 1} does not match.
constexpr const char* kNoArguments = R"({"type":"object","additionalProperties":false,"properties":{}})";

tessarine_shared::HttpMcpConfig quorvane_config() {
  tessarine_shared::HttpMcpConfig config;
  config.name = "quorvane";
  config.version = "0.2.0";
  config.endpoint_env = "QUORVANE_ENDPOINT";
  config.default_endpoint = "http://127.0.0.1:8765";
  // A row holds the tool's name, description, input schema and the path it reads on the endpoint.
  config.tools = {
      {"quorvane_status", "Read Quorvane engine health. This tool is read-only.", kNoArguments, "/health"},
      {"quorvane_manifest", "Read Quorvane's connection manifest. This tool is read-only.", kNoArguments,
       "/connections/manifest"},
  };
  return config;
}

}  // namespace

const tessarine_shared::HttpMcpServer& server() {
  // Built on first use, once even with several threads.
  static const tessarine_shared::HttpMcpServer instance(quorvane_config());
  return instance;
}

const nlohmann::ordered_json& TOOLS() {
  // Kept in a static so the returned reference stays valid for the life of the process.
  static const nlohmann::ordered_json tools = server().tools();
  return tools;
}

std::optional<nlohmann::ordered_json> handle(const nlohmann::ordered_json& request,
                                             const std::optional<std::string>& endpoint,
                                             const std::optional<tessarine_shared::McpEnv>& env) {
  return server().handle(request, endpoint, env);
}

int serve(std::istream& in, std::ostream& out) {
  server().serve(in, out);
  return 0;
}

int serve() {
  // Standard output carries only protocol lines; logs go to standard error.
  std::ios::sync_with_stdio(false);
  // Turning the sync off has to come before the first use of the standard streams.
  return serve(std::cin, std::cout);
}

}  // namespace cli::mcp_stdio
