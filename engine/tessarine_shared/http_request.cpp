/*
 * Turns a raw request target into decoded path and query fields and gives handlers lookups over
 * them, the headers and the JSON body. set_target cuts the target at its delimiters first and
 * decodes the pieces afterwards through percent_decode, so an escaped delimiter stays data. The
 * JSON methods look only at the body field, which must be filled before they run, and both report
 * a parse error through throw_json_invalid.
 */
#include "tessarine_shared/http_request.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json_parse.h"
#include "base/text.h"
#include "tessarine_shared/http_error.h"

namespace tessarine_shared {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void parse_query(std::multimap<std::string, std::string>& out, std::string_view text) {
  while (!text.empty()) {
    auto amp = text.find('&');
    // Without an ampersand amp is npos and the pair is the whole rest. For a=1&&b the empty middle
    // piece is skipped and b gets an empty value.
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    out.emplace(std::move(name), std::move(value));
  }
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // The unsigned char parameters matter: tolower is undefined for most negative values, which
  // bytes above 127 would be where char is signed.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // %2F gives 2 * 16 + 15 = 47, a slash. The decoded byte is not scanned again, so %2541
        // becomes %41 and not A, and %2B stays a plus even with plus_as_space.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

void set_target(Request& request, std::string_view target) {
  auto q = target.find('?');
  std::string_view raw = target.substr(0, q);
  auto hash = raw.find('#');
  raw = raw.substr(0, hash);
  request.raw_path = std::string(raw);
  request.path = percent_decode(raw);
  // Emptied first so that a request object used again keeps no parameters of its former target.
  request.query.clear();
  if (q != std::string_view::npos) {
    std::string_view qs = target.substr(q + 1);
    qs = qs.substr(0, qs.find('#'));
    parse_query(request.query, qs);
  }
}

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::query_param(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Request::query_params(const std::string& name) const {
  std::vector<std::string> values;
  // A multimap keeps equal keys in insertion order, which parse_query makes the order of the
  // request.
  auto [lo, hi] = query.equal_range(name);
  for (auto it = lo; it != hi; ++it) values.push_back(it->second);
  return values;
}

const std::string& Request::path_param(const std::string& name) const {
  auto it = path_params.find(name);
  if (it == path_params.end()) throw std::out_of_range("no path parameter '" + name + "'");
  return it->second;
}

namespace {

// The request validation's answer to a body that is not JSON, located at
// the byte (from 1) where reading stopped.
[[noreturn]] void throw_json_invalid(const nlohmann::json::parse_error& e) {
  // The parser counts bytes from 1; the error list gives the offset from 0.
  long long position = e.byte > 0 ? static_cast<long long>(e.byte) - 1 : 0;
  nlohmann::json error;
  error["type"] = "json_invalid";
  error["loc"] = {"body", position};
  error["msg"] = "JSON decode error";
  error["input"] = nlohmann::json::object();
  throw ValidationError("body", nlohmann::json::array({error}));
}

}  // namespace

nlohmann::json Request::json_body() const {
  // A body of nothing but JSON whitespace also counts as missing, not as a syntax error.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    nlohmann::json error;
    error["type"] = "missing";
    error["loc"] = {"body"};
    error["msg"] = "Field required";
    error["input"] = nullptr;
    throw ValidationError("body", nlohmann::json::array({error}));
  }
  try {
    return base::parse_outside_json(body);
  } catch (const nlohmann::json::parse_error& e) {
    throw_json_invalid(e);
  }
}

void Request::refuse_hostile_json_body() const {
  if (body.empty()) return;
  if (auto type = header("Content-Type")) {
    // An absent or empty type does not exempt the body. The lower-case substring test also catches
    // types such as application/problem+JSON.
    if (!type->empty() && base::ascii_lower(*type).find("json") == std::string::npos) return;
  }
  try {
    base::refuse_hostile_json(body);
  } catch (const nlohmann::json::parse_error& e) {
    throw_json_invalid(e);
  }
}

}  // namespace tessarine_shared
