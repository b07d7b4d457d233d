#pragma once
// The per-launch engine token by which installed family engines guard their
// fixed loopback ports and address each other.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessarine_shared/ostrevan_endpoint.h"

namespace tessarine_shared {

inline constexpr const char* ENGINE_TOKEN_ENV = "TESSARINE_ENGINE_TOKEN";
inline constexpr const char* ENGINE_TOKEN_HEADER = "x-tessarine-engine-token";

// The token that app `app_id` published, for a call to `call_base_url`: ""
// outside "installed" mode, when the file is not published or has no token,
// and when the call does not go to the base URL of that same file (compared
// after normalize_base_url), so a token never reaches another listener.
std::string peer_engine_token(const std::string& app_id, const std::string& call_base_url,
                              const FamilyInputs& inputs = {},
                              const std::optional<std::filesystem::path>& path = std::nullopt);

// The engine-token header carrying `token`; none when the token is empty.
std::vector<std::pair<std::string, std::string>> engine_auth_headers(const std::string& token);

// False when either token is empty; else a constant-time comparison of bytes.
bool token_matches(std::string_view provided, std::string_view expected);

// Writes one environment variable (default: base::env::set_overlay, which the
// process and its children see; the process environment is never written).
using EnvWriter = std::function<void(const std::string& name, const std::string& value)>;

// Hands TESSARINE_ENGINE_TOKEN (trimmed, when not empty) to an engine's own
// service-token check: `service_var` becomes the token and `enforce_var` "1",
// each only when not set already.
void adopt_engine_token(const std::string& service_var, const std::string& enforce_var, const EnvLookup& env = {},
                        const EnvWriter& write = {});

// The token guard's decision for one incoming connection. The expected token
// is TESSARINE_ENGINE_TOKEN (trimmed) read now; without one everything passes.
enum class GuardedKind { http, websocket, other };
enum class GuardVerdict { pass, refuse_http, close_websocket };

struct GuardedRequest {
  GuardedKind kind = GuardedKind::http;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // raw bytes as received
};

// The refusal of an HTTP request: status 401, "application/json", this body.
inline constexpr std::string_view ENGINE_TOKEN_REQUIRED_BODY = R"({"detail":"engine token required"})";
// The close code of a refused WebSocket connection.
inline constexpr int ENGINE_TOKEN_CLOSE_CODE = 1008;

// OPTIONS and the exempt paths pass for HTTP (not for WebSockets). The token
// comes from x-tessarine-engine-token, else from "Authorization: Bearer".
GuardVerdict engine_token_guard(const GuardedRequest& request, const EnvLookup& env = {},
                                const std::vector<std::string>& exempt_paths = {"/health"});

}  // namespace tessarine_shared
