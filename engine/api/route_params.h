#pragma once
// Typed query parameters: the one reader every route uses. A value that does
// not read as its type is refused like a bad body field, with a
// base::ValidationError (answered 422) located at ["query", name].
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessarine_shared/http_request.h"

namespace api {

// The body as a JSON object. Throws ValidationError (422) for a missing body,
// text that is not JSON ("json_invalid") and any other JSON value
// ("dict_type"), as the request validation refuses them.
nlohmann::json object_body(const tessarine_shared::Request& request);
// The same with the body's key order kept, for documents stored as sent.
nlohmann::ordered_json ordered_object_body(const tessarine_shared::Request& request);

// A body member read as a truth value: false, null, 0, "", [] and {} are
// false, everything else true; an absent member is `fallback`.
bool truth_value(const nlohmann::json& object, const char* key, bool fallback);

// The first value of query parameter `name`. Throws ValidationError (422,
// "Field required" at ["query", name]) when the request lacks it.
std::string required_query(const tessarine_shared::Request& request, const std::string& name);

// Query parameter `name` split on commas, each part trimmed, empty parts
// dropped; nullopt when the parameter is absent or nothing is left.
std::optional<std::vector<std::string>> comma_separated_query(const tessarine_shared::Request& request,
                                                              const std::string& name);
// A yes-or-no parameter: "true", "1", "yes", "on", "t", "y" and "false", "0",
// "no", "off", "f", "n" in any case; `fallback` when absent. Throws
// ValidationError ("bool_parsing") for any other text.
bool query_bool(const tessarine_shared::Request& request, const std::string& name, bool fallback);

// A whole number, within [ge, le] when those are given; nullopt when absent.
// Throws ValidationError ("int_parsing", "greater_than_equal",
// "less_than_equal").
std::optional<int64_t> query_int(const tessarine_shared::Request& request, const std::string& name,
                                 std::optional<int64_t> ge = std::nullopt, std::optional<int64_t> le = std::nullopt);

// A real number ("nan" and infinities refused); nullopt when absent. Throws
// ValidationError ("float_parsing").
std::optional<double> query_number(const tessarine_shared::Request& request, const std::string& name);

// One of `allowed` (compared exactly); `fallback` when absent. Throws
// ValidationError ("literal_error", "Input should be 'a' or 'b'").
std::string query_choice(const tessarine_shared::Request& request, const std::string& name,
                         const std::vector<std::string>& allowed, const std::string& fallback);

}  // namespace api
