/*
 * Reads query parameters for route handlers: a required one that is absent ends in a validation
 * error, an optional comma list in nullopt.
 */
#include "server/routes/route_params.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tessarine_shared/http_error.h"

namespace server::routes {

std::string required_query(const tessarine_shared::Request& request, const std::string& name) {
  auto value = request.query_param(name);
  // Only absence throws; a parameter given with an empty value is returned as an empty text.
  if (!value) throw base::ValidationError::single("missing", {"query", name}, "Field required", nullptr);
  return *value;
}

std::optional<std::vector<std::string>> comma_separated_query(const tessarine_shared::Request& request,
                                                              const std::string& name) {
  auto text = request.query_param(name);
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    // "a, ,b," gives "a" and "b": the blank part and the one after the last comma are dropped.
    auto comma = text->find(',', start);
    std::string part = base::trim(text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) parts.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace server::routes
