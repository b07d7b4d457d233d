/*
 * Serves the /auth routes and defines the gate that decides who may call the API. The handlers and
 * the ticket gate share require_auth, which passes the bearer token to server::validate_token and
 * turns a refusal into an HTTP status. A client exchanges its bearer token for a ticket at /ticket
 * and can then send that ticket as a query parameter on the routes that accept one.
 */
#include "api/auth_routes.h"

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "api/auth_gate.h"
#include "server/auth.h"
#include "server/models/api_records.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/http_response.h"

namespace api {

using tessarine_shared::Request;
using tessarine_shared::Response;

tessarine_shared::Router auth_router() {
  tessarine_shared::Router router("/auth", "auth");
  router.get("/me", [](Request& request) -> Response {
    server::AuthedUser user = require_auth(request);
    return tessarine_shared::json_response(
        base::dump(server::models::CurrentUser{user.id, user.email, user.email_verified}));
  });
  router.post("/ticket", [](Request& request) -> Response {
    server::AuthedUser user = require_auth(request);
    // The gate below verifies against "stream", so a ticket minted for another scope does not open
    // it.
    std::string scope = request.query_param("scope").value_or("stream");
    server::models::AuthTicket answer{server::mint_ticket(user, scope), server::TICKET_TTL_SECONDS, scope};
    return tessarine_shared::json_response(base::dump(answer));
  });
  return router;
}

}  // namespace api

// The gate (api/auth_gate.h).
namespace api {

std::optional<std::string> bearer_token(const tessarine_shared::Request& request) {
  auto header = request.header("Authorization");
  if (!header) return std::nullopt;
  // The qualified name reaches the header parser in server/auth.h; unqualified, it would find this
  // function instead.
  return server::bearer_token(std::string_view(*header));
}

server::AuthedUser require_auth(tessarine_shared::Request& request) {
  // Without a bearer token the check refuses as it does an empty one.
  server::AuthedUser user;
  try {
    user = server::validate_token(bearer_token(request).value_or(""));
  } catch (const server::AuthRefused& e) {
    // 503 means the token could not be checked, 401 that it was refused, so a client can tell a
    // retry from a new sign-in.
    throw tessarine_shared::HttpError(e.kind() == server::AuthRefused::Kind::Unreachable ? 503 : 401,
                                      std::string(e.what()));
  }
  request.state["user"] = user;
  return user;
}

std::optional<server::AuthedUser> require_auth_or_ticket(tessarine_shared::Request& request) {
  auto ticket = request.query_param("ticket");
  // A ticket returns before require_auth runs, so request.state has no "user" then and handlers
  // behind this gate must not count on one.
  if (ticket && !ticket->empty() && server::ticket_route_allowed(request.route_template) &&
      server::verify_ticket(*ticket, "stream"))
    return std::nullopt;
  return require_auth(request);
}

}  // namespace api
