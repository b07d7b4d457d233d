/*
 * Turns route templates into segment lists and picks the route for a request path. Router only
 * collects specs and rejects malformed templates; RouteTable::mount joins the prefixes, copies
 * each spec with its gates and compiles it again from the full template. Matching splits the raw
 * path, tests each mounted route against it and keeps the most specific hit. RouteMatch::route
 * points into the table's vector, so finish mounting before matching: a later mount may move the
 * routes and leave that pointer dangling.
 */
#include "tessarine_shared/router.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tessarine_shared {
namespace {

// Cuts at the raw slashes, before any decoding, so "a%2Fb" stays one part. One leading slash is
// dropped and empty parts are kept: "/a/" gives "a" and "", and "/" gives a single empty part. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (;;) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::vector<MountedRoute::Segment> compile(const std::string& path_template) {
  if (path_template.empty() || path_template.front() != '/')
    throw std::invalid_argument("route template must begin with '/': " + path_template);
  std::vector<MountedRoute::Segment> segments;
  auto parts = split_path(path_template);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    bool braced = p.size() >= 2 && p.front() == '{' && p.back() == '}';
    if (!braced) {
      if (p.find_first_of("{}") != std::string_view::npos)
        throw std::invalid_argument("a parameter must fill its whole segment: " + path_template);
      segments.push_back({MountedRoute::Kind::Literal, std::string(p)});
      continue;
    }
    std::string_view name = p.substr(1, p.size() - 2);
    auto colon = name.find(':');
    if (colon == std::string_view::npos) {
      if (name.empty()) throw std::invalid_argument("unnamed parameter: " + path_template);
      segments.push_back({MountedRoute::Kind::Param, std::string(name)});
      continue;
    }
    // The rest parameter needs a name and must stand last, because try_route returns as soon as it
    // reaches one and would never look at a segment after it.
    if (name.substr(colon + 1) != "path" || colon == 0 || i + 1 != parts.size())
      throw std::invalid_argument("only a last '{name:path}' may take the rest: " + path_template);
    segments.push_back({MountedRoute::Kind::Rest, std::string(name.substr(0, colon))});
  }
  return segments;
}

std::string join_template(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // Only a doubled slash is reduced and none is inserted: "/api/" and "/x" give "/api/x", while
  // "/api" and "x" give "/apix".
  if (a.back() == '/' && b.front() == '/') return a + b.substr(1);
  return a + b;
}

// The parameters when `route` matches the path's segments, else nullopt.
std::optional<std::map<std::string, std::string>> try_route(const MountedRoute& route,
                                                            const std::vector<std::string_view>& raw,
                                                            std::string_view raw_path) {
  std::map<std::string, std::string> params;
  const auto& segs = route.segments;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].kind == MountedRoute::Kind::Rest) {
      // The rest of the raw path after the i segments before it, decoded once.
      if (i >= raw.size()) return std::nullopt;  // "/assets" is not below "/assets/"
      std::string_view rest = raw_path.substr(1);
      // Each step drops one earlier segment and its slash: for "/assets/x/y" and i = 1, taking 7
      // characters off "assets/x/y" leaves "x/y".
      for (size_t k = 0; k < i; ++k) rest.remove_prefix(raw[k].size() + 1);
      params[segs[i].text] = percent_decode(rest);
      return params;
    }
    if (i >= raw.size()) return std::nullopt;
    std::string value = percent_decode(raw[i]);
    if (segs[i].kind == MountedRoute::Kind::Literal) {
      if (value != segs[i].text) return std::nullopt;
    } else {
      if (!is_safe_path_param(value)) return std::nullopt;
      params[segs[i].text] = std::move(value);
    }
  }
  if (raw.size() != segs.size()) return std::nullopt;
  return params;
}

// Relies on Kind being declared in the order Literal, Param, Rest; reordering that enum changes
// which route wins. The mount order makes the choice definite when every compared kind is equal.
bool more_specific(const MountedRoute& a, const MountedRoute& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  return a.order < b.order;
}

}  // namespace

Router::Router(std::string prefix, std::string tag, Gate gate)
    : prefix_(std::move(prefix)), tag_(std::move(tag)), gate_(std::move(gate)) {}

Router& Router::add(std::string method, std::string path, Handler handler) {
  compile(join_template(prefix_.empty() ? "/" : prefix_, path));  // refuse a bad template at declaration
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
  return *this;
}

Router& Router::add_streamed(std::string method, std::string path, Handler handler) {
  add(std::move(method), std::move(path), std::move(handler));
  // add has just appended the route, so back() is the one to mark.
  routes_.back().streamed_body = true;
  return *this;
}

bool is_safe_path_param(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
  // before it.
  return value.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void RouteTable::mount(const Router& router, const std::string& prefix, const Gate& gate) {
  for (const auto& spec : router.routes()) {
    MountedRoute r;
    r.method = spec.method;
    r.path_template = join_template(join_template(prefix, router.prefix()), spec.path);
    if (r.path_template.empty()) r.path_template = "/";
    r.tag = router.tag();
    if (gate) r.gates.push_back(gate);
    if (router.gate()) r.gates.push_back(router.gate());
    r.handler = spec.handler;
    r.streamed_body = spec.streamed_body;
    r.order = routes_.size();
    r.segments = compile(r.path_template);
    routes_.push_back(std::move(r));
  }
}

RouteMatch RouteTable::match_exact(const std::string& method, std::string_view raw_path) const {
  RouteMatch result;
  if (raw_path.empty() || raw_path.front() != '/') return result;
  const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
  auto raw = split_path(raw_path);
  const MountedRoute* best = nullptr;
  std::map<std::string, std::string> best_params;
  for (const auto& route : routes_) {
    auto params = try_route(route, raw, raw_path);
    if (!params) continue;
    if (route.method != wanted && !(method == "HEAD" && route.method == "HEAD")) {
      if (std::find(result.allowed_methods.begin(), result.allowed_methods.end(), route.method) ==
          result.allowed_methods.end())
        result.allowed_methods.push_back(route.method);
      continue;
    }
    if (!best || more_specific(route, *best)) {
      best = &route;
      best_params = std::move(*params);
    }
  }
  if (best) {
    result.outcome = RouteMatch::Outcome::Found;
    result.route = best;
    result.params = std::move(best_params);
    // Methods of other matching routes were gathered on the way and only matter when no route
    // serves the request.
    result.allowed_methods.clear();
  } else if (!result.allowed_methods.empty()) {
    result.outcome = RouteMatch::Outcome::MethodNotAllowed;
  }
  return result;
}

// The other spelling is tried only after NotFound, so a path known under another method keeps its
// MethodNotAllowed. The result may outlive the local copy of the path, since params holds strings
// of its own.
RouteMatch RouteTable::match(const std::string& method, std::string_view raw_path) const {
  RouteMatch m = match_exact(method, raw_path);
  if (m.outcome != RouteMatch::Outcome::NotFound || raw_path.size() <= 1) return m;
  std::string other(raw_path);
  if (other.back() == '/') other.pop_back();
  else other.push_back('/');
  RouteMatch alt = match_exact(method, other);
  return alt.outcome == RouteMatch::Outcome::NotFound ? m : alt;
}

}  // namespace tessarine_shared
