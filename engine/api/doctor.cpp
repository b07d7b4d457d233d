#include "api/doctor.h"

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "freeze/component_environment.h"
#include "tessarine_shared/http_response.h"

namespace api {

tessarine_shared::Router doctor_router() {
  tessarine_shared::Router router("", "");
  router.get("/doctor", [](tessarine_shared::Request&) {
    // The tool variables exported at start-up are the engine's only tools.
    return tessarine_shared::ordered_json_response(freeze::doctor_report(base::env::process()));
  });
  return router;
}

}  // namespace api
