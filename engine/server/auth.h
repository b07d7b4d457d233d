#pragma once
// Access-token check and stream tickets. The engine owns no accounts: it asks
// the family's authentication server whether a bearer token is good and keeps
// successful answers in `auth_validation_cache`, so most requests cost one
// indexed read and a sign-in survives a week-long outage of that server.
// Event streams and media elements cannot send a header; they carry a
// short-lived ticket signed under a secret that lives only in this process.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "tessarine_shared/http_request.h"

namespace server {

// A cached validation is used without asking the server for this long.
inline constexpr int FRESH_TTL_SECONDS = 300;
// A cached validation still opens requests this long after it was made, but
// only while the server cannot be reached.
inline constexpr int GRACE_SECONDS = 604800;
// Lifetime of a stream ticket.
inline constexpr int TICKET_TTL_SECONDS = 120;
inline constexpr std::string_view API_PREFIX = "/api";
// Time-out of one call to the authentication server.
inline constexpr double AUTH_TIMEOUT_SECONDS = 8.0;
// The family's authentication server when QUORVANE_AUTH_SERVER is not set.
// A setting, not a secret: override it with that variable (local runs point
// it at the stand-in).
inline constexpr std::string_view DEFAULT_AUTH_SERVER = "https://auth.tessarine.app";

// Base URL of the authentication server: QUORVANE_AUTH_SERVER with trailing
// "/" removed, or DEFAULT_AUTH_SERVER when the variable is absent.
std::string auth_server();

// The validated account carried through a request.
struct AuthedUser {
  std::string id;     // empty when the server's answer has none
  std::string email;  // empty when absent
  bool email_verified = false;
  bool is_admin = false;  // "tier" or one of "products" is "admin"

  bool operator==(const AuthedUser&) const = default;
};

// The account as stored in the cache: {"id", "email", "email_verified", "is_admin"}.
nlohmann::json user_to_json(const AuthedUser& user);
// Reads user_to_json's form back; nullopt when `value` is not an object.
std::optional<AuthedUser> user_from_json(const nlohmann::json& value);

// The authentication server could not be asked: transport failure, time-out,
// a status of 500 or above, or an answer that is not JSON.
Q_ERROR(AuthServerUnreachable, base::Error);

// Asks the server about `token`: the account, or nullopt when the server calls
// it invalid (401, 403, any other non-200 status, "valid" missing or false).
// Throws AuthServerUnreachable. Redirects are not followed.
std::optional<AuthedUser> _validate_upstream(const std::string& token);

// The token of an Authorization header value "Bearer <token>" (scheme in any
// case, token trimmed and non-empty); nullopt for any other shape.
std::optional<std::string> bearer_token(std::string_view authorization);

// A ticket "<user id>:<scope>:<expiry>:<signature>" that expires
// TICKET_TTL_SECONDS from now (whole epoch seconds).
std::string mint_ticket(const AuthedUser& user, std::string_view scope = "stream");
// True when `ticket` was minted by this process for `scope` and its expiry
// second has not passed. The account id inside is not checked.
bool verify_ticket(std::string_view ticket, std::string_view scope = "stream");

// The route templates (with the "/api" prefix) on which a ticket may stand in
// for the Authorization header; all are GET routes serving media or streams.
extern const std::array<std::string_view, 30> TICKET_ROUTE_PATHS;
// True when `api_template` (a matched route's declared template, prefix
// included) is one of TICKET_ROUTE_PATHS.
bool ticket_route_allowed(std::string_view api_template);

// Wall-clock epoch seconds as the auth code sees them. Tests replace the
// source with set_auth_clock; an empty function restores the system clock.
double auth_now();
void set_auth_clock(std::function<double()> clock);

// The gate of every /api router: lets a request through when it carries a
// valid bearer token (or, on the routes that accept one, a valid stream
// ticket); throws HttpError 401 or 503 otherwise. Until token validation is
// wired it refuses every request: the API stays closed rather than open.
void require_auth_or_ticket(tessarine_shared::Request& request);

}  // namespace server
