#pragma once
// This engine's MCP adapter (`quorvane-engine --mcp`): two read-only tools
// mapped onto GET /health and GET /connections/manifest of the engine at
// QUORVANE_ENDPOINT (default http://127.0.0.1:8765).
#include <iosfwd>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tessarine_shared/http_mcp.h"

namespace cli::mcp_stdio {

// The configured server: name "quorvane", version "0.2.0", the tool table.
const tessarine_shared::HttpMcpServer& server();

// The tool table as clients see it (without "x-http-path").
const nlohmann::ordered_json& TOOLS();

// The answer to one request object, or nullopt when none is due.
std::optional<nlohmann::ordered_json> handle(const nlohmann::ordered_json& request,
                                             const std::optional<std::string>& endpoint = std::nullopt,
                                             const std::optional<tessarine_shared::McpEnv>& env = std::nullopt);

// Answers every line of `in` (standard input by default) on `out` until the
// input ends; returns the process exit status, 0.
int serve(std::istream& in, std::ostream& out);
int serve();

}  // namespace cli::mcp_stdio
