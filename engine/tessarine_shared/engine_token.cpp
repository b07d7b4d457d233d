/*
 * Covers both ends of the engine token: finding the one a peer engine published, and checking the
 * one that arrives with a request. A caller hands the result of peer_engine_token to
 * engine_auth_headers, and an empty token yields no header at all. On the receiving end,
 * engine_token_guard looks up the expected token on each call and compares it through
 * token_matches. adopt_engine_token copies that same environment token into a service's own
 * variables.
 */
#include "tessarine_shared/engine_token.h"

#include <algorithm>

#include "base/env.h"
#include "base/hashing.h"
#include "base/text.h"

namespace tessarine_shared {

std::string peer_engine_token(const std::string& app_id, const std::string& call_base_url,
                              const FamilyInputs& inputs_in, const std::optional<std::filesystem::path>& path) {
  FamilyInputs inputs = detail::complete(inputs_in);
  if (detect_mode(inputs.env, inputs.in_container) != MODE_INSTALLED) return "";
  auto published = read_published_endpoint(app_id, inputs, path);
  if (!published || published->token.empty()) return "";
  // The token is handed out only for a call to the base URL it was published with, so it is not
  // sent to some other server.
  if (normalize_base_url(call_base_url) != published->base_url) return "";
  return published->token;
}

std::vector<std::pair<std::string, std::string>> engine_auth_headers(const std::string& token) {
  if (token.empty()) return {};
  return {{ENGINE_TOKEN_HEADER, token}};
}

bool token_matches(std::string_view provided, std::string_view expected) {
  // Two empty strings would compare equal, so an absent token has to be refused before the
  // comparison.
  if (provided.empty() || expected.empty()) return false;
  return base::constant_time_equal(provided, expected);
}

void adopt_engine_token(const std::string& service_var, const std::string& enforce_var, const EnvLookup& env_in,
                        const EnvWriter& write_in) {
  EnvLookup env = env_in ? env_in : process_env();
  EnvWriter write = write_in ? write_in : [](const std::string& n, const std::string& v) { base::env::set_overlay(n, v); };
  std::string token = base::trim(env(ENGINE_TOKEN_ENV).value_or(""));
  if (token.empty()) return;
  // Values already present win; the token only fills gaps.
  if (!env(service_var)) write(service_var, token);
  if (!env(enforce_var)) write(enforce_var, "1");
}

namespace {

// Header bytes are Latin-1 characters; tokens compare as UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Byte 0xE9 becomes the two bytes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string header_value(const GuardedRequest& request, const std::string& lower_name) {
  // Only the request's header name is lowered, so `lower_name` must already be lower-case. The
  // first match wins.
  for (const auto& [name, value] : request.headers)
    if (base::ascii_lower(name) == lower_name) return latin1_to_utf8(value);
  return "";
}

std::string provided_token(const GuardedRequest& request) {
  std::string token = header_value(request, ENGINE_TOKEN_HEADER);
  // An empty token header counts as absent, and the Authorization header is tried next; "BEARER
  // abc" gives "abc".
  if (!token.empty()) return token;
  std::string auth = header_value(request, "authorization");
  auto space = auth.find(' ');
  if (space == std::string::npos || base::ascii_lower(auth.substr(0, space)) != "bearer") return "";
  return base::trim(auth.substr(space + 1));
}

}  // namespace

GuardVerdict engine_token_guard(const GuardedRequest& request, const EnvLookup& env_in,
                                const std::vector<std::string>& exempt_paths) {
  EnvLookup env = env_in ? env_in : process_env();
  std::string expected = base::trim(env(ENGINE_TOKEN_ENV).value_or(""));
  // With no token configured the guard is off and lets everything pass.
  if (expected.empty() || request.kind == GuardedKind::other) return GuardVerdict::pass;
  // Browsers send preflight OPTIONS requests without custom headers, so these could never present
  // a token. Exempt paths must match exactly, and neither exemption applies to a WebSocket.
  if (request.kind == GuardedKind::http &&
      (request.method == "OPTIONS" ||
       std::find(exempt_paths.begin(), exempt_paths.end(), request.path) != exempt_paths.end()))
    return GuardVerdict::pass;
  if (token_matches(provided_token(request), expected)) return GuardVerdict::pass;
  return request.kind == GuardedKind::websocket ? GuardVerdict::close_websocket : GuardVerdict::refuse_http;
}

}  // namespace tessarine_shared
