#include "server/routes/route_params.h"

#include <nlohmann/json.hpp>

#include "tessarine_shared/http_error.h"

namespace server::routes {

std::string required_query(const tessarine_shared::Request& request, const std::string& name) {
  auto value = request.query_param(name);
  if (!value) throw base::ValidationError::single("missing", {"query", name}, "Field required", nullptr);
  return *value;
}

}  // namespace server::routes
