#include "tessarine_shared/http_app.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/regex.h"
#include "base/text.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/path_ids.h"
#include "tessarine_shared/stream_slots.h"

namespace tessarine_shared {

namespace {

// Each error reads "type", "loc", "msg", "input" in that order, as clients
// of the family's engines are used to; any further keys follow.
nlohmann::ordered_json validation_body(const nlohmann::json& errors) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& error : errors) {
    nlohmann::ordered_json item;
    for (const char* key : {"type", "loc", "msg", "input"})
      if (error.contains(key)) item[key] = nlohmann::ordered_json(error[key]);
    for (auto it = error.begin(); it != error.end(); ++it)
      if (!item.contains(it.key())) item[it.key()] = nlohmann::ordered_json(it.value());
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json body;
  body["detail"] = std::move(list);
  return body;
}

Response error_answer(const HttpError& e) {
  Response r = detail_response(e.status(), e.detail());
  for (const auto& [name, value] : e.headers()) r.set_header(name, value);
  return r;
}

// A path or query value that is not UTF-8 could be neither stored as text
// nor written back in a JSON answer: it is refused before any handler
// sees it. (Query names are not checked: a name no route declares is never
// read.)
void refuse_non_utf8_values(const Request& request) {
  nlohmann::json errors = nlohmann::json::array();
  auto check = [&errors](const char* where, const std::string& name, const std::string& value) {
    if (base::is_valid_utf8(value)) return;
    errors.push_back({{"type", "string_unicode"},
                      {"loc", {where, base::utf8_replace_invalid(name)}},
                      {"msg", "Input should be a valid string, unable to parse raw data as a unicode string"},
                      {"input", base::utf8_replace_invalid(value)}});
  };
  for (const auto& [name, value] : request.path_params) check("path", name, value);
  for (const auto& [name, value] : request.query) check("query", name, value);
  if (!errors.empty()) throw ValidationError("request", errors);
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : sep) + item;
  return out;
}

}  // namespace

void HttpApp::add_middleware(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void HttpApp::set_unhandled_error_handler(UnhandledErrorHandler handler) { unhandled_ = std::move(handler); }

void HttpApp::include_router(const Router& router, const std::string& prefix, const Gate& gate) {
  table_.mount(router, prefix, gate);
}

void HttpApp::add_route(std::string method, std::string path, Handler handler) {
  Router own;
  own.add(std::move(method), std::move(path), std::move(handler));
  table_.mount(own, "", {});
}

Response HttpApp::route(Request& request) const {
  RouteMatch m = table_.match(request.method, request.raw_path);
  if (m.outcome == RouteMatch::Outcome::NotFound) return detail_response(404, "Not Found");
  if (m.outcome == RouteMatch::Outcome::MethodNotAllowed) {
    Response r = detail_response(405, "Method Not Allowed");
    r.set_header("Allow", join(m.allowed_methods, ", "));
    return r;
  }
  request.route_template = m.route->path_template;
  request.path_params = std::move(m.params);
  // HttpError and ValidationError are answers chosen by the handler or gate;
  // they are answered here, inside every layer, so CORS and the request log
  // see them like any other answer.
  try {
    for (const auto& gate : m.route->gates) gate(request);
    refuse_non_utf8_values(request);
    require_plain_path_ids(request.path_params);
    if (request.read_body && !m.route->streamed_body) std::exchange(request.read_body, nullptr)(request);
    if (!m.route->streamed_body) request.refuse_hostile_json_body();
    return bound_stream(m.route->handler(request), request);
  } catch (const HttpError& e) {
    return error_answer(e);
  } catch (const ValidationError& e) {
    return ordered_json_response(validation_body(e.errors()), 422);
  }
}

Response HttpApp::bound_stream(Response response, const Request& request) const {
  if (!response.stream) return response;
  auto slot = stream_slots_->take(request.remote_addr);
  if (!slot) {
    // The producer never runs, so nothing it would start (a render) begins.
    response.finish(false);
    return detail_response(503, "Too many open event streams; close some and try again.");
  }
  response.on_finish.push_back([slot = std::move(slot)](bool) mutable { slot.reset(); });
  return response;
}

Response HttpApp::call_layer(std::size_t depth, Request& request) const {
  if (depth == 0) return route(request);
  return middlewares_[depth - 1](request, [this, depth](Request& r) { return call_layer(depth - 1, r); });
}

Response HttpApp::handle(Request& request) const {
  try {
    return call_layer(middlewares_.size(), request);
  } catch (...) {
    auto error = std::current_exception();
    if (unhandled_) {
      try {
        return unhandled_(request, error);
      } catch (...) {
      }
    }
    return text_response("Internal Server Error", 500);
  }
}

}  // namespace tessarine_shared
