#pragma once
// One HTTP request as handlers see it, independent of the transport.
#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessarine_shared {

// Header names compare without regard to case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method;    // upper case, "GET", "POST", ...
  std::string path;      // the decoded URL path; the only part of the URL a log may show
  std::string raw_path;  // the path as sent, still percent-encoded, without the query
  std::multimap<std::string, std::string> query;  // decoded query parameters
  Headers headers;
  std::string body;
  std::string remote_addr;
  // Set by the transport while the body is still unread: routing calls it
  // once the route's gates have let the request through, so a request
  // without valid credentials costs no body read. Throws HttpError (413).
  std::function<void(Request&)> read_body;

  // Set by routing: the matched route's full template ("/api/projects/{project_id}/output",
  // empty when no route matched) and its parameters, each decoded exactly once.
  std::string route_template;
  std::map<std::string, std::string> path_params;

  // Per-request values that gates leave for handlers (the gate stores the
  // authenticated account under "user").
  std::map<std::string, std::any> state;

  // The first value of header `name`, or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // The first value of query parameter `name`, or nullopt.
  std::optional<std::string> query_param(const std::string& name) const;
  // Every value of query parameter `name`, in request order.
  std::vector<std::string> query_params(const std::string& name) const;
  // The path parameter `name` of the matched route; throws std::out_of_range
  // when the route declares no such parameter.
  const std::string& path_param(const std::string& name) const;

  // The body parsed as JSON. Throws ValidationError (answered 422) when the
  // body is empty ("missing") or not JSON ("json_invalid").
  nlohmann::json json_body() const;
  // Throws the same ValidationError as json_body when a body sent as JSON
  // (or with no type) nests deeper than any record or holds a number out of
  // the double range; any other body passes. Routing calls it before every
  // handler, so no route meets such a body, however it reads it.
  void refuse_hostile_json_body() const;

  // The value stored under `key` when it holds a T; nullptr otherwise.
  template <class T>
  const T* state_of(const std::string& key) const {
    auto it = state.find(key);
    return it == state.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

// Fills `path`, `raw_path` and `query` of `request` from a request target
// ("/a%20b?x=1&y=%2F"). The path is percent-decoded ("+" stays "+"); query
// names and values are decoded with "+" read as a blank.
void set_target(Request& request, std::string_view target);

// Percent-decodes `text` once; with `plus_as_space`, "+" becomes a blank.
// Invalid escapes stay as written.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace tessarine_shared
