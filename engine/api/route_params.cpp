/*
 * Readers here turn query text and request bodies into typed values, or end the request by
 * throwing a ValidationError that carries the offending input. Each query reader first settles the
 * absent case with a nullopt, a fallback or a "missing" error, then parses the whole text, and the
 * scalar readers send a bad value to refuse. The body readers accept only a JSON object at the top
 * level, while truth_value reads one member of an object already parsed. Nothing is kept between
 * calls.
 */
#include "api/route_params.h"

#include "base/json_parse.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json_parse.h"
#include "base/record.h"
#include "base/record_fields.h"
#include "base/text.h"
#include "tessarine_shared/http_error.h"

namespace api {

namespace {

// [[noreturn]] lets query_bool and query_choice end in this call with no return after it, so every
// path through here has to throw.
[[noreturn]] void refuse(const std::string& type, const std::string& name, const std::string& msg,
                         const std::string& input) {
  throw base::ValidationError::single(type, {"query", name}, msg, input);
}

}  // namespace

std::string required_query(const tessarine_shared::Request& request, const std::string& name) {
  auto value = request.query_param(name);
  // Only an absent parameter is refused; one that is present but empty is returned as it stands.
  // The input is null because there is no text to echo.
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
    auto comma = text->find(',', start);
    // "a, ,b" gives "a", a blank part that trims to nothing and is dropped, then "b". After a
    // trailing comma start equals the text's length, which substr accepts and answers with an
    // empty part.
    std::string part = base::trim(text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) parts.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool query_bool(const tessarine_shared::Request& request, const std::string& name, bool fallback) {
  auto value = request.query_param(name);
  if (!value) return fallback;
  // Case is folded but blanks are not trimmed, so " true" is refused, unlike query_int, which
  // trims first.
  const std::string text = base::ascii_lower(*value);
  for (const char* yes : {"true", "1", "yes", "on", "t", "y"})
    if (text == yes) return true;
  for (const char* no : {"false", "0", "no", "off", "f", "n"})
    if (text == no) return false;
  refuse("bool_parsing", name, "Input should be a valid boolean, unable to interpret input", *value);
}

std::optional<int64_t> query_int(const tessarine_shared::Request& request, const std::string& name,
                                 std::optional<int64_t> ge, std::optional<int64_t> le) {
  auto value = request.query_param(name);
  if (!value) return std::nullopt;
  const std::string text = base::trim(*value);
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long n = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
  // The parse must consume the whole text: "12abc" stops after two characters and "1.5" after one,
  // so both are refused. The empty test comes first because end is still null then.
  if (text.empty() || errno != 0 || end != text.c_str() + text.size())
    refuse("int_parsing", name, "Input should be a valid integer, unable to parse string as an integer", *value);
  if (ge && n < *ge)
    refuse("greater_than_equal", name, "Input should be greater than or equal to " + std::to_string(*ge), *value);
  if (le && n > *le)
    refuse("less_than_equal", name, "Input should be less than or equal to " + std::to_string(*le), *value);
  return static_cast<int64_t>(n);
}

std::optional<double> query_number(const tessarine_shared::Request& request, const std::string& name) {
  auto value = request.query_param(name);
  if (!value) return std::nullopt;
  auto n = base::parse_real(base::trim(*value));
  if (!n || !std::isfinite(*n))
    refuse("float_parsing", name, "Input should be a valid number, unable to parse string as a number", *value);
  return n;
}

std::string query_choice(const tessarine_shared::Request& request, const std::string& name,
                         const std::vector<std::string>& allowed, const std::string& fallback) {
  // The match is exact, with no trimming or case folding. The fallback is returned without being
  // checked against allowed.
  auto value = request.query_param(name);
  if (!value) return fallback;
  for (const auto& choice : allowed)
    if (*value == choice) return choice;
  refuse("literal_error", name, "Input should be " + base::record::quoted_choices(allowed), *value);
}

nlohmann::json object_body(const tessarine_shared::Request& request) {
  nlohmann::json body = request.json_body();
  if (!body.is_object())
    throw base::ValidationError::single("dict_type", {"body"}, "Input should be a valid dictionary", body);
  return body;
}

nlohmann::ordered_json ordered_object_body(const tessarine_shared::Request& request) {
  nlohmann::ordered_json body;
  try {
    body = base::parse_outside_ordered_json(request.body);
  } catch (const nlohmann::json::parse_error&) {
    // When json_body accepts the text after all, the bare throw below passes on the original parse
    // error.
    request.json_body();  // throws the standard 422 answer for a missing or malformed body
    throw;
  }
  // The ordered body is dumped and parsed again because the error takes its input as a plain json
  // value.
  if (!body.is_object())
    throw base::ValidationError::single("dict_type", {"body"}, "Input should be a valid dictionary",
                                        nlohmann::json::parse(body.dump()));
  return body;
}

bool truth_value(const nlohmann::json& object, const char* key, bool fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  const nlohmann::json& v = *it;
  // A member that is present but null is false even when fallback is true; only an absent member
  // takes the fallback.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // nlohmann's empty() reports false for any string, even one with no characters, so strings need
  // the second test on their text.
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty() && !(v.is_string() && v.get<std::string>().empty());
  return true;
}

}  // namespace api
