#include "api/bootstrap_config.h"

#include <nlohmann/json.hpp>

#include "pellowin_core/bootstrap_config.h"

namespace api {

using tessarine_shared::Request;
using tessarine_shared::Response;

// A change takes effect at the next start: the database and projects
// locations are resolved once per process.
tessarine_shared::Router bootstrap_config_router() {
  tessarine_shared::Router router("/bootstrap-config", "bootstrap-config");
  router.get("", [](Request&) -> Response {
    return tessarine_shared::json_response(pellowin_core::get_bootstrap_config_route());
  });
  router.put("", [](Request& request) -> Response {
    return tessarine_shared::json_response(pellowin_core::put_bootstrap_config_route(request.json_body()));
  });
  return router;
}

}  // namespace api
