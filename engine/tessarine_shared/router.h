#pragma once
// Routers and route matching. A Router groups routes under a prefix, a tag
// and an optional gate; the application mounts routers in order. A request
// goes to the most specific matching route (at the first segment where two
// routes differ, a literal beats a parameter, which beats a "{name:path}"
// rest); equally specific routes go by mount order.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tessarine_shared/http_request.h"
#include "tessarine_shared/http_response.h"

namespace tessarine_shared {

using Handler = std::function<Response(Request&)>;
// Runs before a handler; throws HttpError to refuse the request.
using Gate = std::function<void(Request&)>;

// One route as declared: method, template ("/{project_id}/output") and handler.
struct RouteSpec {
  std::string method;
  std::string path;
  Handler handler;
  // The transport leaves the body unread for the handler (read_multipart).
  bool streamed_body = false;
};

class Router {
 public:
  explicit Router(std::string prefix = "", std::string tag = "", Gate gate = {});

  // Declares a route. A template segment is a literal, "{name}" (one
  // segment, checked by is_safe_path_param) or, last only, "{name:path}" (the
  // rest of the path, possibly empty and holding "/"; its handler confines it).
  // Throws std::invalid_argument for any other use of braces.
  Router& add(std::string method, std::string path, Handler handler);
  Router& get(std::string path, Handler handler) { return add("GET", std::move(path), std::move(handler)); }
  Router& post(std::string path, Handler handler) { return add("POST", std::move(path), std::move(handler)); }
  Router& put(std::string path, Handler handler) { return add("PUT", std::move(path), std::move(handler)); }
  Router& patch(std::string path, Handler handler) { return add("PATCH", std::move(path), std::move(handler)); }
  Router& del(std::string path, Handler handler) { return add("DELETE", std::move(path), std::move(handler)); }
  // Declares a route whose multipart body the transport does not collect:
  // the handler reads it part by part as it arrives (read_multipart in
  // multipart.h), so uploads of any size pass through bounded memory.
  Router& add_streamed(std::string method, std::string path, Handler handler);

  const std::string& prefix() const { return prefix_; }
  const std::string& tag() const { return tag_; }
  const Gate& gate() const { return gate_; }
  const std::vector<RouteSpec>& routes() const { return routes_; }

 private:
  std::string prefix_;
  std::string tag_;
  Gate gate_;
  std::vector<RouteSpec> routes_;
};

// The one guard of path parameters: false for "", "." and "..", and for any
// value holding "/", "\\" or NUL. A refused value matches no route (404).
bool is_safe_path_param(std::string_view value);

// A mounted route: its full template, the gates it passes (mount gate first,
// then the router's) and its place in mount order.
struct MountedRoute {
  std::string method;
  std::string path_template;
  std::string tag;
  std::vector<Gate> gates;
  Handler handler;
  std::size_t order = 0;
  bool streamed_body = false;

  enum class Kind { Literal, Param, Rest };
  struct Segment {
    Kind kind;
    std::string text;  // the literal, or the parameter's name
  };
  std::vector<Segment> segments;
};

struct RouteMatch {
  enum class Outcome { Found, MethodNotAllowed, NotFound };
  Outcome outcome = Outcome::NotFound;
  const MountedRoute* route = nullptr;
  std::map<std::string, std::string> params;
  std::vector<std::string> allowed_methods;  // for MethodNotAllowed
};

class RouteTable {
 public:
  // Mounts every route of `router` as prefix + router prefix + route path.
  void mount(const Router& router, const std::string& prefix, const Gate& gate);

  // The route for `method` (HEAD finds GET routes) on `raw_path` (still
  // percent-encoded; each segment is decoded once here). A path that matches
  // nothing is tried once more with its trailing "/" added or removed.
  RouteMatch match(const std::string& method, std::string_view raw_path) const;

  const std::vector<MountedRoute>& routes() const { return routes_; }

 private:
  RouteMatch match_exact(const std::string& method, std::string_view raw_path) const;
  std::vector<MountedRoute> routes_;
};

}  // namespace tessarine_shared
