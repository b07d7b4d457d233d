/*
 * Reads single fields out of loosely typed JSON and settles what counts as absent, empty or
 * unreadable. Callers look a field up with get and pass the resulting pointer on, so the readers
 * that take a pointer accept nullptr for a missing key. Numeric reads all go through to_number and
 * differ in how they treat its nullopt: as 0, or as a ValueError.
 */
#include "domain/timeline/fields.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "domain/timeline/errors.h"

namespace domain::timeline::fields {

const json* get(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json& list(const json& value) {
  // Static, so the returned reference stays valid after the call; for an array the reference is to
  // the argument, which must outlive it.
  static const json empty = json::array();
  return value.is_array() ? value : empty;
}

namespace {

std::optional<double> parse_text(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  if (b == e) return std::nullopt;
  std::string t = s.substr(b, e - b);
  // strtod also reads hexadecimal floats, which Python's float() refuses.
  if (t.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // Text left over after the number, as in "2.5s", makes the whole value unreadable.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> to_number(const json& value) {
  std::optional<double> v;
  if (value.is_number()) v = value.get<double>();
  else if (value.is_boolean()) v = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_string()) v = parse_text(value.get_ref<const std::string&>());
  // strtod accepts "nan" and "inf", so texts are filtered here together with stored floats.
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Negative numbers pass through unchanged; callers that need a length clamp them.
double lenient(const json* value) {
  if (!value) return 0.0;
  return to_number(*value).value_or(0.0);
}

namespace {

bool is_blank(const json* value) {
  return !value || value->is_null() ||
         (value->is_string() && value->get_ref<const std::string&>().empty());
}

[[noreturn]] void not_a_number(const json& value, std::string_view what) {
  throw ValueError(std::string(what) + " is not a number: " + base::dumps(value));
}

}  // namespace

// An empty string takes the fallback, but a string of spaces is not blank and throws.
double number_or(const json* value, double fallback, std::string_view what) {
  if (is_blank(value)) return fallback;
  auto v = to_number(*value);
  if (!v) not_a_number(*value, what);
  return *v;
}

// Stricter than number_or: an empty string throws here instead of counting as absent.
std::optional<double> optional_number(const json* value, std::string_view what) {
  if (!value || value->is_null()) return std::nullopt;
  auto v = to_number(*value);
  if (!v) not_a_number(*value, what);
  return v;
}

bool truthy(const json* value) {
  if (!value) return false;
  switch (value->type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return value->get<bool>();
    case json::value_t::number_integer: return value->get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return value->get<std::uint64_t>() != 0;
    case json::value_t::number_float: return value->get<double>() != 0.0;
    case json::value_t::string: return !value->get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !value->empty();
    default: return true;
  }
}

std::string text(const json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
  return base::dumps(*value);
}

// Goes by truthiness, so 0, false and empty containers give nullopt, not "0" or "False".
std::optional<std::string> text_if_set(const json* value) {
  if (!truthy(value)) return std::nullopt;
  return text(value);
}

bool same(const json* stored, const json& value) {
  if (!stored) return value.is_null();
  return *stored == value;
}

}  // namespace domain::timeline::fields
