#pragma once
// Query parameters that a route requires.
#include <optional>
#include <string>
#include <vector>

#include "tessarine_shared/http_request.h"

namespace server::routes {

// The first value of query parameter `name`. Throws ValidationError (422,
// "Field required" at ["query", name]) when the request lacks it.
std::string required_query(const tessarine_shared::Request& request, const std::string& name);

// Query parameter `name` split on commas, each part trimmed, empty parts
// dropped; nullopt when the parameter is absent or nothing is left.
std::optional<std::vector<std::string>> comma_separated_query(const tessarine_shared::Request& request,
                                                              const std::string& name);

}  // namespace server::routes
