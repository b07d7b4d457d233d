// Every router of the engine, mounted as create_app mounts them (without the
// sign-in gate), against the request values a hostile client sends: bodies
// nested too deep for any walk or holding numbers no double holds, and path
// values with control characters or bytes that are not UTF-8, multipart
// forms sent where JSON is read. Each is refused with 422 and the usual
// error list; none crashes the engine or answers 500, whether the request
// is handed to the application or carried over a real connection.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/tests/campaign_fixture.h"
#include "api/app_factory.h"
#include "api/engine_services_testing.h"
#include "api/auth_routes.h"
#include "api/engine_services_testing.h"
#include "api/connections.h"
#include "base/http_client.h"
#include "base/text.h"
#include "tessarine_shared/http_app.h"
#include "tessarine_shared/tests/test_support.h"

namespace {

using nlohmann::json;
using tessarine_shared::Headers;
using tessarine_shared::MountedRoute;

const bool hostile_requests_env_registered = campaign_test::use_campaign_environment();

struct HostileRequestsAnswer {
  int status = 0;
  json body;
  std::string text;
};

// The API as create_app mounts it, each route reachable without a token.
std::unique_ptr<tessarine_shared::HttpApp> make_engine_app() {
  auto a = std::make_unique<tessarine_shared::HttpApp>("hostile", "0");
  for (const auto& router : api::API_ROUTERS(api::idle_services_for_tests())) a->include_router(router, "/api");
  for (const auto& prefix : api::CONNECTIONS_ROUTER_PREFIXES()) a->include_router(api::connections_router(), prefix);
  for (const auto& router : api::UNGATED_ROUTERS()) a->include_router(router, "/api");
  return a;
}

tessarine_shared::HttpApp& engine_app() {
  static tessarine_shared::HttpApp* app = make_engine_app().release();
  return *app;
}

HostileRequestsAnswer send(const std::string& method, const std::string& target, const std::string& body,
            const std::optional<std::string>& content_type) {
  tessarine_shared::Request r;
  r.method = method;
  tessarine_shared::set_target(r, target);
  r.body = body;
  if (content_type) r.headers.emplace("Content-Type", *content_type);
  auto res = engine_app().handle(r);
  res.finish(false);
  return {res.status, json::parse(res.body, nullptr, false), res.body};
}

// The route's template with every parameter filled.
std::string concrete(const MountedRoute& route) {
  std::string path;
  for (const auto& segment : route.segments)
    path += "/" + (segment.kind == MountedRoute::Kind::Literal ? segment.text : std::string("x1"));
  return path.empty() ? "/" : path;
}

bool is_json_invalid(const HostileRequestsAnswer& a) {
  return a.status == 422 && a.body.is_object() && a.body["detail"].is_array() && !a.body["detail"].empty() &&
         a.body["detail"][0].value("type", "") == "json_invalid";
}

std::string nested(char open, const std::string& inner, char close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open == '{' ? "{\"a\":" : std::string(1, open);
  text += inner;
  return text + std::string(depth, close);
}

const std::vector<std::pair<std::string, std::string>>& hostile_bodies() {
  static const std::vector<std::pair<std::string, std::string>> bodies = {
      {"arrays 100,000 deep", nested('[', "", ']', 100000)},
      {"objects 100,000 deep", nested('{', "1", '}', 100000)},
      {"deep inside a field", "{\"name\": \"n\", \"scenes\": " + nested('[', "", ']', 100000) + "}"},
      {"a number past the double range", "{\"name\": 1e999999}"},
      {"a bare huge number", "-1e999999"},
  };
  return bodies;
}

bool takes_a_body_method(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool takes_a_body(const MountedRoute& route) { return takes_a_body_method(route.method); }

TEST(HostileRequests, EveryRouteWithABodyRefusesDeepNestingAndHugeNumbers) {
  std::set<std::string> checked;
  for (const auto& route : engine_app().routes()) {
    // A streamed route reads a multipart form, never JSON.
    if (!takes_a_body(route) || route.streamed_body) continue;
    checked.insert(route.method + " " + route.path_template);
    for (const auto& [name, body] : hostile_bodies()) {
      for (const std::string type : {"application/json", "application/json; charset=utf-8"}) {
        auto a = send(route.method, concrete(route), body, type);
        EXPECT_TRUE(is_json_invalid(a)) << route.method << " " << route.path_template << " with " << name << " ("
                                        << type << "): " << a.status << " " << a.text.substr(0, 200);
      }
    }
  }
  // The walk reached the routes the faults were found on.
  for (const std::string route : {"POST /api/compositions", "POST /api/hyperframes/drafts",
                                  "POST /api/nimbrel/proposals", "PUT /api/settings", "POST /api/backups/project/import"})
    EXPECT_TRUE(checked.count(route)) << route;
}

// Bodies sent without a JSON type pass routing untouched: each route's own
// reader bounds them too. Whatever a route answers (503 where a tool is
// missing), it is no unhandled error.
TEST(HostileRequests, RoutesReadingBodiesOfAnyTypeBoundThemThemselves) {
  for (const auto& route : engine_app().routes()) {
    if (!takes_a_body(route) || route.streamed_body) continue;
    for (const auto& [name, body] : hostile_bodies()) {
      auto a = send(route.method, concrete(route), body, "text/plain");
      EXPECT_NE(a.status, 500) << route.method << " " << route.path_template << " with " << name << ": "
                               << a.text.substr(0, 200);
    }
  }
}

TEST(HostileRequests, ControlCharactersInValuesThatBecomePathsAreRefusedFirst) {
  const std::string nul(1, '\0');
  struct Case {
    std::string method, target, body;
    json loc;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/projects/files?path=/tmp/x%00/../y", "", {"query", "path"}},
      {"GET", "/api/media/audio?path=/tmp/a.wav%0A", "", {"query", "path"}},
      {"GET", "/api/media/video?path=/tmp/a%00.mp4", "", {"query", "path"}},
      {"GET", "/api/assets/browse?path=/tmp%00/etc", "", {"query", "path"}},
      {"GET", "/api/backups/dirs?path=/tmp%1B", "", {"query", "path"}},
      {"POST", "/api/backups/project/import", json{{"source", "a.tar.gz" + nul + ".x"}}.dump(), {"body", "source"}},
      {"PUT", "/api/settings", json{{"updates", {{"render.output_root", "/tmp/a" + nul + "b"}}}}.dump(),
       {"body", "updates", "render.output_root"}},
      {"PUT", "/api/bootstrap-config", json{{"assets_dir", "/tmp/\x7f"}}.dump(), {"body", "assets_dir"}},
  };
  for (const auto& c : cases) {
    auto a = send(c.method, c.target, c.body, "application/json");
    EXPECT_EQ(a.status, 422) << c.target << " " << a.text;
    ASSERT_TRUE(a.body.is_object() && a.body["detail"].is_array()) << c.target << " " << a.text;
    EXPECT_EQ(a.body["detail"][0]["type"], "value_error") << c.target;
    EXPECT_EQ(a.body["detail"][0]["loc"], c.loc) << c.target;
  }
}

// What the routes meet once the transport carries the request: httplib's
// own reading of bodies and targets lies between the client and routing.
TEST(HostileRequests, OverARealConnectionEveryRouteRefusesHostileBodiesAndValues) {
  auto app = make_engine_app();
  test_support::Serving serving(*app);
  auto over_http = [&](const std::string& method, const std::string& target, const std::string& body,
                       const std::string& content_type) {
    base::HttpRequest r;
    r.method = method;
    r.url = serving.url(target);
    if (!body.empty() || takes_a_body_method(method)) {
      r.body = body;
      r.headers = {{"Content-Type", content_type}};
    }
    auto res = base::http_request(r);
    return HostileRequestsAnswer{static_cast<int>(res.status), json::parse(res.body, nullptr, false), res.body};
  };
  const std::string multipart =
      "--B0und\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nn\r\n--B0und--\r\n";
  std::set<std::string> checked;
  for (const auto& route : app->routes()) {
    if (!takes_a_body(route) || route.streamed_body) continue;
    const std::string name = route.method + " " + route.path_template;
    checked.insert(name);
    for (const auto& [what, body] : hostile_bodies()) {
      auto a = over_http(route.method, concrete(route), body, "application/json");
      EXPECT_TRUE(is_json_invalid(a)) << name << " with " << what << ": " << a.status << " " << a.text.substr(0, 200);
    }
    auto a = over_http(route.method, concrete(route), multipart, "multipart/form-data; boundary=B0und");
    EXPECT_NE(a.status, 500) << name << " with a multipart form: " << a.text.substr(0, 200);
  }
  // Routes that read JSON refuse the form as a body that is not JSON, before writing anything.
  for (const std::string name : {"POST /api/compositions", "POST /api/hyperframes/drafts",
                                 "POST /api/nimbrel/proposals", "PUT /api/settings", "POST /api/backups/project/import"}) {
    ASSERT_TRUE(checked.count(name)) << name;
    const auto space = name.find(' ');
    auto a = over_http(name.substr(0, space), name.substr(space + 1), multipart, "multipart/form-data; boundary=B0und");
    EXPECT_TRUE(is_json_invalid(a)) << name << ": " << a.status << " " << a.text.substr(0, 200);
  }

  struct ValueCase {
    std::string method, target;
    json loc;
  };
  const std::vector<ValueCase> not_utf8 = {
      {"POST", "/api/music/t1/projects/%ff%fe", {"path", "project_id"}},
      {"GET", "/api/projects?include_fixtures=%ff%fe", {"query", "include_fixtures"}},
      {"GET", "/api/nimbrel/proposals/feedback?limit=%ff%fe", {"query", "limit"}},
      {"GET", "/api/projects/x1/output?variant=%ff%fe", {"query", "variant"}},
      {"GET", "/api/hyperframes/drafts?audit=%ff%fe", {"query", "audit"}},
  };
  for (const auto& c : not_utf8) {
    auto a = over_http(c.method, c.target, "", "application/json");
    EXPECT_EQ(a.status, 422) << c.target << " " << a.text;
    if (!a.body.is_object() || !a.body["detail"].is_array()) continue;
    EXPECT_EQ(a.body["detail"][0]["type"], "string_unicode") << c.target;
    EXPECT_EQ(a.body["detail"][0]["loc"], c.loc) << c.target;
  }

  // An empty file path names nothing: refused as a bad value, not an engine fault.
  auto empty = over_http("GET", "/api/projects/files?path=", "", "");
  EXPECT_EQ(empty.status, 422) << empty.text;
  ASSERT_TRUE(empty.body.is_object() && empty.body["detail"].is_array()) << empty.text;
  EXPECT_EQ(empty.body["detail"][0]["loc"], json({"query", "path"}));
}

}  // namespace

namespace {

// Ids from a path name folders and files and reach tools' list files, where
// a line break would split an entry: every route refuses them first.
TEST(HostileRequests, EveryPathIdWithAControlCharacterIsRefused) {
  std::set<std::string> checked;
  for (const auto& route : engine_app().routes()) {
    for (size_t i = 0; i < route.segments.size(); ++i) {
      if (route.segments[i].kind == MountedRoute::Kind::Literal) continue;
      for (const std::string value : {"a%0Ab", "a%0Db", "tab%09id", "del%7F"}) {
        std::string path;
        for (size_t j = 0; j < route.segments.size(); ++j) {
          const auto& segment = route.segments[j];
          path += "/" + (segment.kind == MountedRoute::Kind::Literal ? segment.text : j == i ? value : "x1");
        }
        auto a = send(route.method, path, "{}", "application/json");
        EXPECT_EQ(a.status, 422) << route.method << " " << path << " " << a.text.substr(0, 200);
        if (a.status != 422 || !a.body.is_object() || !a.body["detail"].is_array()) continue;
        EXPECT_EQ(a.body["detail"][0]["type"], "value_error") << path;
        EXPECT_EQ(a.body["detail"][0]["loc"][0], "path") << path;
      }
      checked.insert(route.method + " " + route.path_template);
    }
  }
  // The walk reached the ids of projects, compositions, tracks and campaigns.
  for (const std::string route : {"GET /api/projects/{project_id}", "GET /api/compositions/{comp_id}",
                                  "GET /api/music/{track_id}", "GET /api/campaigns/{project_id}/storyboard"})
    EXPECT_TRUE(checked.count(route)) << route;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The bytes of `text` percent-encoded for a query value.
std::string hostile_query_value(const std::string& text) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Names an upload keeps (a library track's, a media library item's, a
// project asset's file name) follow the rule path ids follow: no control
// character, valid UTF-8. Whatever bytes the client's form or query carried.
TEST(HostileRequests, UploadNamesAreKeptWithoutControlCharactersOrBrokenText) {
  auto app = make_engine_app();
  test_support::Serving serving(*app);
  auto post = [&](const std::string& target, const std::string& body, const std::string& type) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = serving.url(target);
    r.body = body;
    r.headers = {{"Content-Type", type}};
    auto res = base::http_request(r);
    return HostileRequestsAnswer{static_cast<int>(res.status), json::parse(res.body, nullptr, false), res.body};
  };
  auto form = [&](const std::string& target, const std::string& field, const std::string& filename) {
    return post(target,
                "--B0und\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
                    "\"\r\nContent-Type: application/octet-stream\r\n\r\nRIFF....\r\n--B0und--\r\n",
                "multipart/form-data; boundary=B0und");
  };
  auto created = post("/api/projects", R"({"name": "Hostile names"})", "application/json");
  ASSERT_EQ(created.status, 201) << created.text;
  const std::string project = created.body["meta"]["id"];

  const std::string nul(1, '\0');
  struct NameCase {
    std::string sent, kept;
  };
  const std::vector<NameCase> cases = {
      {"Theme" + nul + "Two", "ThemeTwo"},
      {"Intro\x1b[31mRed", "Intro[31mRed"},
      {"Bad\xff\xfe" "Bytes", "Bad\xEF\xBF\xBD\xEF\xBF\xBD" "Bytes"},
      {"Tab\there", "Tab here"},
      {"Del\x7f\xc2\x85" "C1", "DelC1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(base::utf8_replace_invalid(c.sent)).dump());
    auto track = form("/api/music/upload", "audio", c.sent + ".wav");
    ASSERT_EQ(track.status, 201) << track.text;
    EXPECT_EQ(track.body["name"], c.kept);
    auto item = form("/api/media-assets", "file", c.sent + ".wav");
    ASSERT_EQ(item.status, 201) << item.text;
    EXPECT_EQ(item.body["name"], c.kept);
    auto asset = form("/api/projects/" + project + "/assets", "file", c.sent + ".png");
    ASSERT_EQ(asset.status, 201) << asset.text;
    EXPECT_EQ(asset.body["filename"], c.kept + ".png");
    EXPECT_EQ(fs::path(asset.body.value("path", "")).filename(), c.kept + ".png");
    EXPECT_TRUE(fs::is_regular_file(asset.body.value("path", ""))) << asset.text;
  }
  // A name sent beside the file: line breaks and escapes too (bytes that are
  // not UTF-8 are refused there as in every query value).
  const std::string named = "?name=" + hostile_query_value("Mine\r\n\x1b[1m" + nul + "Bold ");
  EXPECT_EQ(form("/api/music/upload" + named, "audio", "a.wav").body["name"], "Mine [1mBold");
  EXPECT_EQ(form("/api/media-assets" + named, "file", "a.wav").body["name"], "Mine [1mBold");
}

}  // namespace
