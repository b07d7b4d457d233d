// Routes declared with Router::add_streamed: cpp-httplib hands their requests
// over before reading the body, with a ContentReader that read_multipart
// drives. Kept apart from http_transport.cpp, whose buffered bodies it
// bypasses; like it, this file includes httplib.h.
#include <httplib.h>

#include <memory>
#include <regex>
#include <set>

#include "tessarine_shared/http_app.h"
#include "tessarine_shared/multipart.h"

namespace tessarine_shared {

namespace {

std::string regex_escape(const std::string& text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// httplib's pattern for a template: a parameter is one segment, a rest
// parameter anything; a trailing "/" may be added or left out, as routing allows.
std::string template_pattern(const MountedRoute& route) {
  std::string pattern;
  for (const auto& segment : route.segments) {
    pattern += "/";
    switch (segment.kind) {
      case MountedRoute::Kind::Literal: pattern += regex_escape(segment.text); break;
      case MountedRoute::Kind::Param: pattern += "[^/]+"; break;
      case MountedRoute::Kind::Rest: pattern += "[\\s\\S]*"; break;
    }
  }
  return pattern + "/?";
}

// The reader's state for one request; read_multipart may be handed to code
// that outlives the request, so it is shared and closed afterwards.
struct BodyState {
  const httplib::ContentReader* reader = nullptr;
  bool multipart = false;
  bool used = false;
  bool closed = false;
};

bool read_parts(BodyState& state, const PartStart& on_part, const PartData& on_data) {
  if (state.closed || state.used || !state.multipart) return false;
  state.used = true;
  return (*state.reader)(
      [&](const httplib::MultipartFormData& file) {
        return on_part(MultipartPart{file.name, file.filename, file.content_type});
      },
      [&](const char* data, size_t length) { return on_data(std::string_view(data, length)); });
}

}  // namespace

void HttpApp::serve_streamed_bodies(httplib::Server& server) const {
  std::set<std::pair<std::string, std::string>> done;
  for (const auto& route : table_.routes()) {
    if (!route.streamed_body) continue;
    std::string pattern = template_pattern(route);
    if (!done.insert({route.method, pattern}).second) continue;
    httplib::Server::HandlerWithContentReader handler =
        [this](const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader& reader) {
          answer_streamed(hreq, hres, reader);
        };
    if (route.method == "POST") server.Post(pattern, handler);
    else if (route.method == "PUT") server.Put(pattern, handler);
    else if (route.method == "PATCH") server.Patch(pattern, handler);
    else if (route.method == "DELETE") server.Delete(pattern, handler);
  }
}

std::function<bool()> HttpApp::offer_multipart(Request& req, const httplib::Request& hreq,
                                               const httplib::ContentReader& reader) {
  auto state = std::make_shared<BodyState>();
  state->reader = &reader;
  state->multipart = hreq.is_multipart_form_data();
  req.state[detail::kMultipartSource] = detail::MultipartSource(
      [state](const PartStart& on_part, const PartData& on_data) { return read_parts(*state, on_part, on_data); });
  return [state] {
    state->closed = true;
    return state->used;
  };
}

void HttpApp::answer_streamed(const httplib::Request& hreq, httplib::Response& hres,
                              const httplib::ContentReader& reader) const {
  Request probe;
  set_target(probe, hreq.target);
  RouteMatch m = table_.match(hreq.method, probe.raw_path);
  const bool streamed = m.outcome == RouteMatch::Outcome::Found && m.route->streamed_body;
  const bool multipart = hreq.is_multipart_form_data();

  std::function<bool()> close_parts;
  bool read = false;
  answer(hreq, hres, [&](Request& req) {
    if (streamed) {
      close_parts = offer_multipart(req, hreq, reader);
    } else if (!multipart) {
      // Another route of the same shape matched: it reads a whole body.
      read = true;
      reader([&](const char* data, size_t length) {
        req.body.append(data, length);
        return true;
      });
    }
  });
  if (close_parts) read = close_parts();
  // Whatever the handler left unread is read and dropped, so the next request
  // on this connection starts at its own first byte.
  if (!read) {
    auto drop = [](const char*, size_t) { return true; };
    if (multipart)
      reader([](const httplib::MultipartFormData&) { return true; }, drop);
    else
      reader(drop);
  }
}

}  // namespace tessarine_shared
