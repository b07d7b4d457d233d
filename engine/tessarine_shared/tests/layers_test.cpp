// The application's layers on their own: error answers, CORS, the catch-all
// 500 and the request log, driven through HttpApp::handle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/errors.h"
#include "tessarine_shared/cors.h"
#include "tessarine_shared/error_responses.h"
#include "tessarine_shared/http_app.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/log_text.h"
#include "tessarine_shared/request_logging.h"
#include "tessarine_shared/tests/test_support.h"

namespace tessarine_shared {
namespace {

// Derives from base::Error but is neither HttpError nor ValidationError, so a handler that throws
// it ends in the catch-all 500. Its name is part of the expected answers, as in
// "AppDependencyError: disk full".
Q_ERROR(AppDependencyError, base::Error);

const std::vector<std::string> kOrigins = {"http://localhost:1420", "quorvane://localhost"};

// The target goes through set_target in the form it has on a request line, so tests can pass query
// strings and percent escapes such as "/a%0Ab" and see them handled as in a real request.
Request request(const std::string& method, const std::string& target, Headers headers = {}, std::string body = "") {
  Request r;
  r.method = method;
  set_target(r, target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// An app assembled like the engine's: CORS, 500 answer, request log, routes.
std::unique_ptr<HttpApp> layered_app(int* gate_calls = nullptr) {
  auto app = std::make_unique<HttpApp>("t", "1");
  add_cors(*app, kOrigins);
  install_error_responses(*app, kOrigins);
  install_request_logging(*app);
  // The router's gate only counts its calls. The lambda copies the pointer, so a counter passed in
  // must outlive the app; with the default null nothing is counted.
  Router api("/things", "things", [gate_calls](Request&) {
    if (gate_calls) ++*gate_calls;
  });
  api.get("", [](Request&) { return json_response({{"ok", true}}); });
  // The handler has no check of its own: json_body throws on an empty or malformed body, which
  // turns into the 422, and 201 is reached only with parsed JSON.
  api.post("", [](Request& req) { return json_response(req.json_body(), 201); });
  api.get("/text-error", [](Request&) -> Response { throw HttpError(404, "Project not found"); });
  api.get("/object-error", [](Request&) -> Response {
    throw HttpError(409, nlohmann::json{{"copy_review_required", {{"passed", false}}}});
  });
  // The inner {"body", "name"} becomes a JSON array because its elements are plain strings; a list
  // of pairs with string keys, like the one around it, becomes an object.
  api.get("/invalid", [](Request&) -> Response {
    throw ValidationError("body", nlohmann::json::array(
        {{{"type", "missing"}, {"loc", {"body", "name"}}, {"msg", "Field required"}, {"input", nullptr}}}));
  });
  api.get("/boom", [](Request&) -> Response { throw AppDependencyError("disk full"); });
  api.get("/boom-empty", [](Request&) -> Response { throw AppDependencyError(""); });
  // A standard exception outside the base::Error family, to show that the 500 answer names those
  // too, without the std:: prefix.
  api.get("/boom-std", [](Request&) -> Response { throw std::out_of_range("index 3"); });
  // Successful calls to this route and to the progress route below are expected to leave no line
  // in the request log.
  api.get("/{id}/status", [](Request& req) { return json_response({{"status", req.path_param("id")}}); });
  api.post("/{id}/progress", [](Request&) { return json_response({{"ok", true}}); });
  // Turns the path into the status, so one route can give the log table any code it needs. A
  // segment that is not a number would make std::stoi throw and end as a 500.
  api.get("/code/{code}", [](Request& req) { return json_response(nullptr, std::stoi(req.path_param("code"))); });
  app->include_router(api);
  app->get("/health", [](Request&) { return json_response({{"ok", true}}); });
  app->get("/health-down", [](Request&) { return json_response({{"ok", false}}, 503); });
  return app;
}

// Throws if the body is not JSON, which fails the calling test. Used where key order should not
// matter; exact bytes are compared through r.body instead.
nlohmann::json body_json(const Response& r) { return nlohmann::json::parse(r.body); }

// An HttpError keeps its own status, and its detail may be text or any JSON value; a
// ValidationError becomes 422 with its list under the same "detail" key.
TEST(ErrorAnswers, HttpErrorAndValidationErrorBecomeDetailBodies) {
  auto app = layered_app();
  auto text = request("GET", "/things/text-error");
  Response r = app->handle(text);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Project not found"})");

  auto object = request("GET", "/things/object-error");
  r = app->handle(object);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_json(r)["detail"]["copy_review_required"]["passed"], false);

  auto invalid = request("GET", "/things/invalid");
  r = app->handle(invalid);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(body_json(r)["detail"][0]["loc"], nlohmann::json::array({"body", "name"}));
}

TEST(ErrorAnswers, MalformedOrMissingJsonBodyIs422WithTheErrorList) {
  auto app = layered_app();
  auto bad = request("POST", "/things", {}, "{\"name\": ");
  Response r = app->handle(bad);
  EXPECT_EQ(r.status, 422);
  // The 9 in "loc" is the offset at which parsing failed: the body {"name": with its trailing
  // space is nine bytes long, so the parser ran out of input right after the last one.
  EXPECT_EQ(r.body, R"({"detail":[{"type":"json_invalid","loc":["body",9],"msg":"JSON decode error","input":{}}]})");

  // No body at all is reported differently from a broken one: the type is "missing" and "loc"
  // holds just "body", with no offset.
  auto empty = request("POST", "/things");
  r = app->handle(empty);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(body_json(r)["detail"][0]["type"], "missing");
  EXPECT_EQ(body_json(r)["detail"][0]["loc"], nlohmann::json::array({"body"}));

  auto good = request("POST", "/things", {}, R"({"name":"x"})");
  r = app->handle(good);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"name":"x"})");
}

TEST(Cors, PreflightIsAnsweredByTheLayerWithoutReachingTheGate) {
  int gate_calls = 0;
  auto app = layered_app(&gate_calls);
  auto allowed = request("OPTIONS", "/things", {{"Origin", "http://localhost:1420"},
                                                {"Access-Control-Request-Method", "POST"},
                                                {"Access-Control-Request-Headers", "authorization,content-type"}});
  Response r = app->handle(allowed);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:1420");
  // The requested header names come back as they were sent, while the method list is fixed and
  // wider than the GET and POST that /things has.
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "authorization,content-type");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  // Comparing with nullopt asks for the header to be absent, not merely empty.
  EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), std::nullopt);
  EXPECT_EQ(r.header("Vary"), "Origin");

  auto refused = request("OPTIONS", "/things",
                         {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  r = app->handle(refused);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Disallowed CORS origin");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
  // Checked after both preflights, so neither the accepted nor the refused one ran the router's
  // gate.
  EXPECT_EQ(gate_calls, 0);
}

TEST(Cors, SimpleRequestsGetTheOriginHeaderOnlyForAllowedOrigins) {
  auto app = layered_app();
  for (const char* origin : {"http://localhost:1420", "quorvane://localhost"}) {
    auto req = request("GET", "/things", {{"Origin", origin}});
    Response r = app->handle(req);
    // The answer repeats the caller's own origin instead of "*", so it differs by caller. Vary:
    // Origin keeps a cache from handing one origin's answer to another.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(r.header("Vary"), "Origin");
  }
  // Error answers from handlers pass through the layer too.
  auto err = request("GET", "/things/text-error", {{"Origin", "http://localhost:1420"}});
  EXPECT_EQ(app->handle(err).header("Access-Control-Allow-Origin"), "http://localhost:1420");
  // An origin that is not listed does not stop a simple request: the handler still runs and
  // answers 200. Only the header is left out, and the browser then keeps the answer from the page.
  auto other = request("GET", "/things", {{"Origin", "http://localhost:9999"}});
  Response r = app->handle(other);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
}

TEST(CatchAll, UnhandledErrorIs500WithTypeAndMessageAndLogsTheTrace) {
  test_support::CapturedLog log;
  auto app = layered_app();
  // The query string is there to be missed: the exact log texts below would not match if any of it
  // were written.
  auto allowed = request("GET", "/things/boom?ticket=secret", {{"Origin", "http://localhost:1420"}});
  Response r = app->handle(allowed);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_json(r), (nlohmann::json{{"detail", "AppDependencyError: disk full"}, {"error", "AppDependencyError"}}));
  // Without this header on the 500, a browser would hide the error body from the page that made
  // the request.
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:1420");
  EXPECT_EQ(r.header("Vary"), "Origin");

  auto errors = log.of("tessarine.errors");
  // Counted before the later requests in this test, which fail as well and log lines of their own.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "ERROR unhandled error on GET /things/boom\nAppDependencyError: disk full");
  auto requests = log.of("tessarine.requests");
  ASSERT_EQ(requests.size(), 1u);
  // One failure gives one line in each of the two logs. The duration varies, so the pattern takes
  // any digits, but regex_match must cover the whole line, including the "(unhandled)" ending.
  EXPECT_TRUE(std::regex_match(requests[0], std::regex(R"(ERROR GET /things/boom 500 \d+ms \(unhandled\))")))
      << requests[0];

  auto disallowed = request("GET", "/things/boom", {{"Origin", "http://evil.example"}});
  r = app->handle(disallowed);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
  EXPECT_EQ(r.header("Vary"), std::nullopt);

  // An empty message still leaves the colon and the space after the type name.
  auto empty = request("GET", "/things/boom-empty");
  EXPECT_EQ(body_json(app->handle(empty))["detail"], "AppDependencyError: ");
  auto standard = request("GET", "/things/boom-std");
  EXPECT_EQ(body_json(app->handle(standard)),
            (nlohmann::json{{"detail", "out_of_range: index 3"}, {"error", "out_of_range"}}));
}

// Statuses below 400 log as INFO, 4xx as WARNING and 5xx as ERROR. Quiet paths stay quiet with a
// trailing slash, but "/things/p1/status/x" is another path and its 404 is logged. An accepted
// preflight is silent, a refused one is a WARNING.
TEST(RequestLog, LevelsQuietPathsAndNoQueryString) {
  struct Case {
    const char* method;
    const char* target;
    const char* expected;  // "" = no line; else "LEVEL METHOD PATH STATUS"
    Headers headers;
  } cases[] = {
      {"GET", "/things", "INFO GET /things 200"},
      {"GET", "/things?ticket=abc&token=xyz", "INFO GET /things 200"},
      {"GET", "/health", ""},
      {"GET", "/health-down", "ERROR GET /health-down 503"},
      {"GET", "/things/p1/status/", ""},
      {"GET", "/things/p1/status/x", "WARNING GET /things/p1/status/x 404"},
      {"POST", "/things/p1/progress", ""},
      {"GET", "/things/code/404", "WARNING GET /things/code/404 404"},
      {"GET", "/things/code/302", "INFO GET /things/code/302 302"},
      {"GET", "/things/code/599", "ERROR GET /things/code/599 599"},
      {"OPTIONS", "/things", "", {{"Origin", "http://localhost:1420"}, {"Access-Control-Request-Method", "GET"}}},
      {"OPTIONS", "/things", "WARNING OPTIONS /things 400",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}}},
      {"GET", "/a%0Ab", "WARNING GET /a\\x0ab 404"},
      {"GET", "/a%FFb", "WARNING GET /a\\xffb 404"},
      {"GET", "/caf%C3%A9", "WARNING GET /caf\xc3\xa9 404"},
  };
  auto app = layered_app();
  for (const auto& c : cases) {
    // A new capture for each case, so the count below covers this request alone although the app
    // is shared.
    test_support::CapturedLog log;
    auto req = request(c.method, c.target, c.headers);
    app->handle(req);
    auto lines = log.of("tessarine.requests");
    if (std::string(c.expected).empty()) {
      EXPECT_TRUE(lines.empty()) << c.method << " " << c.target << ": " << (lines.empty() ? "" : lines[0]);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.target;
    // The expected text is made literal before it is used as a pattern: each special character
    // gets a backslash, so /a\x0ab becomes /a\\x0ab and is not read as a hex escape. The duration
    // pattern is added afterwards, since escaping would spoil it.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::regex_replace(c.expected, std::regex(R"([\\.?+*()])"),
                                                                          R"(\$&)") +
                                                      std::string(R"( \d+ms)"))))
        << lines[0];
  }
}

// Valid sequences of two, three and four bytes pass unchanged. In a broken sequence each byte is
// escaped by itself as \x and two lower-case digits. Tab and DEL are valid UTF-8 but are escaped
// too, so control characters cannot break up a log line.
TEST(RequestLog, PathsKeepWellFormedUtf8AndEscapeEveryOtherByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80"},
      {"/a\tb\x7f", "/a\\x09b\\x7f"},
      {"/\xff\xfe", "/\\xff\\xfe"},
      {"/cut\xe2\x82", "/cut\\xe2\\x82"},  // a sequence that ends early
      {"/cut\xe2\x82/", "/cut\\xe2\\x82/"},                  // ... or meets an ASCII byte
      {"/\xc0\xaf", "/\\xc0\\xaf"},                          // an overlong "/"
      {"/\xed\xa0\x80", "/\\xed\\xa0\\x80"},                // a surrogate
      {"/\xf4\x90\x80\x80", "/\\xf4\\x90\\x80\\x80"},      // above U+10FFFF
      {"/\x80", "/\\x80"},                                  // a lone continuation byte
  };
  // The escaped form serves as the failure label because the raw path may hold bytes that do not
  // print.
  for (const auto& [path, expected] : cases) EXPECT_EQ(loggable_path(path), expected) << expected;
}

// A tie goes to the even neighbour: 2.5 ms gives 2 and 3.5 ms gives 4, where rounding halves up
// would give 3 and 4. One microsecond past the tie, 2.501 ms, already rounds up to 3.
TEST(RequestLog, MillisecondsRoundHalfToEven) {
  using namespace std::chrono;
  EXPECT_EQ(elapsed_ms_text(microseconds(2500)), "2ms");
  EXPECT_EQ(elapsed_ms_text(microseconds(3500)), "4ms");
  EXPECT_EQ(elapsed_ms_text(microseconds(2501)), "3ms");
  EXPECT_EQ(elapsed_ms_text(microseconds(90000400)), "90000ms");
}

}  // namespace
}  // namespace tessarine_shared
