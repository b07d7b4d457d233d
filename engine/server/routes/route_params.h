#pragma once
// Query parameters that a route requires.
#include <string>

#include "tessarine_shared/http_request.h"

namespace server::routes {

// The first value of query parameter `name`. Throws ValidationError (422,
// "Field required" at ["query", name]) when the request lacks it.
std::string required_query(const tessarine_shared::Request& request, const std::string& name);

}  // namespace server::routes
