#pragma once
// The gate of the API's routers (defined in auth_routes.cpp): the bearer token of a request, or a stream
// ticket where one may stand in for it, checked through server/auth.h.
#include <optional>
#include <string>

#include "server/auth.h"
#include "tessarine_shared/http_request.h"

namespace api {

// The bearer token of the request's Authorization header, or nullopt.
std::optional<std::string> bearer_token(const tessarine_shared::Request& request);

// The request's account, validated from its bearer token and stored on the
// request under "user". Answers 401 "Not authenticated" without a bearer
// token, and validate_token's refusals with 401 or 503 and their message.
server::AuthedUser require_auth(tessarine_shared::Request& request);

// The gate of every /api router: nullopt when the query parameter "ticket"
// holds a valid "stream" ticket and the matched route is one of
// TICKET_ROUTE_PATHS; otherwise require_auth. A ticket anywhere else, or a
// bad one, is ignored and the bearer header decides.
std::optional<server::AuthedUser> require_auth_or_ticket(tessarine_shared::Request& request);

}  // namespace api
