#pragma once
// Access-token check and stream tickets. The engine owns no accounts: it asks
// the family's authentication server whether a bearer token is good and keeps
// successful answers in `auth_validation_cache`, so most requests cost one
// indexed read and a sign-in survives a week-long outage of that server.
// Event streams and media elements cannot send a header; they carry a
// short-lived ticket signed under a secret that lives only in this process.
#include <span>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"

namespace server {

// A cached validation is used without asking the server for this long.
inline constexpr int FRESH_TTL_SECONDS = 300;
// A cached validation still opens requests this long after it was made, but
// only while the server cannot be reached.
inline constexpr int GRACE_SECONDS = 604800;
// Lifetime of a stream ticket.
inline constexpr int TICKET_TTL_SECONDS = 120;
// The prefix of every API route, gated or not.
inline constexpr std::string_view API_PREFIX = "/api";
// Time-out of one call to the authentication server.
inline constexpr double AUTH_TIMEOUT_SECONDS = 8.0;
// Every check waiting on the authentication server holds an HTTP worker. Past
// this many at once, a check is answered as if the server were unreachable,
// so a hanging server leaves workers for everything that needs no check.
inline constexpr int MAX_UPSTREAM_CHECKS = 128;
// The family's authentication server when QUORVANE_AUTH_SERVER is not set.
// A setting, not a secret: override it with that variable (local runs point
// it at the stand-in).
inline constexpr std::string_view DEFAULT_AUTH_SERVER = "https://auth.tessarine.app";

// Base URL of the authentication server: QUORVANE_AUTH_SERVER with trailing
// "/" removed, or DEFAULT_AUTH_SERVER when the variable is absent. A URL that
// is neither https nor http to a loopback host (base/url.h) is never sent a
// token: every upstream check then fails as unreachable.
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

// Why a token is refused; the message is the one shown to the user. The API's
// gate answers NotAuthenticated and SessionExpired 401, Unreachable 503.
class AuthRefused : public base::Error {
 public:
  enum class Kind { NotAuthenticated, SessionExpired, Unreachable };
  AuthRefused(Kind kind, const std::string& message) : base::Error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  const char* type_name() const noexcept override { return "AuthRefused"; }

 private:
  Kind kind_;
};

// The token of an Authorization header value "Bearer <token>" (scheme in any
// case, token trimmed and non-empty); nullopt for any other shape.
std::optional<std::string> bearer_token(std::string_view authorization);

// The account behind `token`: from a cached validation younger than
// FRESH_TTL_SECONDS, else from the server (the cache row is then replaced),
// else, while the server cannot be reached, from a cached validation younger
// than GRACE_SECONDS. Throws AuthRefused NotAuthenticated "Not authenticated"
// for an empty token, SessionExpired "Session expired. Please sign in again."
// when the server calls it invalid (its cache row is deleted), Unreachable
// when the server cannot be reached and no usable row exists. Cache failures
// never refuse a token.
AuthedUser validate_token(const std::string& token);

// A ticket "<user id>:<scope>:<expiry>:<signature>" that expires
// TICKET_TTL_SECONDS from now (whole epoch seconds).
std::string mint_ticket(const AuthedUser& user, std::string_view scope = "stream");
// True when `ticket` was minted by this process for `scope` and its expiry
// second has not passed. The account id inside is not checked.
bool verify_ticket(std::string_view ticket, std::string_view scope = "stream");

// The route templates (with the "/api" prefix) on which a ticket may stand in
// for the Authorization header; all are GET routes serving media or streams.
extern const std::span<const std::string_view> TICKET_ROUTE_PATHS;
// True when `api_template` (a matched route's declared template, prefix
// included) is one of TICKET_ROUTE_PATHS.
bool ticket_route_allowed(std::string_view api_template);

}  // namespace server
