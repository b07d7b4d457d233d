#include "api/auth_routes.h"

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "server/auth.h"
#include "server/models/api_records.h"
#include "tessarine_shared/http_response.h"

namespace server::routes {

using tessarine_shared::Request;
using tessarine_shared::Response;

tessarine_shared::Router auth_router() {
  tessarine_shared::Router router("/auth", "auth");
  router.get("/me", [](Request& request) -> Response {
    AuthedUser user = require_auth(request);
    return tessarine_shared::json_response(base::dump(models::CurrentUser{user.id, user.email, user.email_verified}));
  });
  router.post("/ticket", [](Request& request) -> Response {
    AuthedUser user = require_auth(request);
    std::string scope = request.query_param("scope").value_or("stream");
    models::AuthTicket answer{mint_ticket(user, scope), TICKET_TTL_SECONDS, scope};
    return tessarine_shared::json_response(base::dump(answer));
  });
  return router;
}

}  // namespace server::routes
