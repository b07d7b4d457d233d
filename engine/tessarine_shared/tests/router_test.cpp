/*
 * Sends requests straight into HttpApp::handle, with no socket, and checks which route answers,
 * with which decoded parameters, and how refusals look. The tests put routes on a Router, mount it
 * with include_router and then ask by method and raw target. Tagged handlers echo their own name,
 * the matched template and the path parameters as JSON, so a test reads the routing decision from
 * the body. Two tests skip the app: one declares bad templates, the other inspects a parsed
 * Request.
 */
#include "tessarine_shared/router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tessarine_shared/http_app.h"
#include "tessarine_shared/http_error.h"

namespace tessarine_shared {
namespace {

// The target goes through set_target instead of being assigned to the path, because decoding and
// query splitting happen there.
Request bare_request(const std::string& method, const std::string& target) {
  Request r;
  r.method = method;
  set_target(r, target);
  return r;
}

// A handler that answers which route served the request and with what.
Handler tagged(const std::string& name) {
  // The name is captured by value, since the handler is called long after the argument has gone.
  return [name](Request& req) {
    nlohmann::json params = req.path_params;
    return json_response({{"route", name}, {"template", req.route_template}, {"params", params}});
  };
}

nlohmann::json answer(const HttpApp& app, const std::string& method, const std::string& target) {
  Request r = bare_request(method, target);
  Response res = app.handle(r);
  // Parsing an empty text would throw. A null body instead makes a later ["route"] lookup give
  // null, so the expectation fails with a readable message.
  auto body = res.body.empty() ? nlohmann::json() : nlohmann::json::parse(res.body);
  return {{"status", res.status}, {"body", body}};
}

TEST(Router, LiteralSegmentBeatsParameterWhicheverIsMountedFirst) {
  HttpApp app("t", "1");
  Router params("/projects");
  params.get("/{project_id}", tagged("by-id"));
  params.get("/{project_id}/output", tagged("output"));
  Router literals("/projects");
  literals.get("/files", tagged("files"));
  // Same template as the route above under another name, which shows which of two equal routes
  // wins.
  literals.get("/{project_id}/output", tagged("output-later"));
  app.include_router(params, "/api");
  app.include_router(literals, "/api");

  auto files = answer(app, "GET", "/api/projects/files");
  EXPECT_EQ(files["body"]["route"], "files");
  EXPECT_EQ(files["body"]["template"], "/api/projects/files");

  auto byid = answer(app, "GET", "/api/projects/p1");
  EXPECT_EQ(byid["body"]["route"], "by-id");
  EXPECT_EQ(byid["body"]["params"]["project_id"], "p1");

  // Equally specific: the router mounted first serves it.
  auto output = answer(app, "GET", "/api/projects/p1/output");
  EXPECT_EQ(output["body"]["route"], "output");
  EXPECT_EQ(output["body"]["template"], "/api/projects/{project_id}/output");
}

TEST(Router, SpecificityIsJudgedAtTheFirstDifferingSegment) {
  HttpApp app("t", "1");
  Router r;
  r.get("/{a}/x", tagged("param-then-literal"));
  r.get("/p/{b}", tagged("literal-then-param"));
  r.get("/{rest:path}", tagged("rest"));
  app.include_router(r);
  // "/p/x" fits all three templates. The first segment decides: literal "p" beats {a}, although
  // {a}/x has the literal in second place.
  EXPECT_EQ(answer(app, "GET", "/p/x")["body"]["route"], "literal-then-param");
  EXPECT_EQ(answer(app, "GET", "/q/x")["body"]["route"], "param-then-literal");
  // Three segments fit only the path parameter, which keeps the inner slashes but not the leading
  // one.
  auto rest = answer(app, "GET", "/q/y/z");
  EXPECT_EQ(rest["body"]["route"], "rest");
  EXPECT_EQ(rest["body"]["params"]["rest"], "q/y/z");
}

TEST(Router, PathParametersAreDecodedExactlyOnce) {
  HttpApp app("t", "1");
  Router r("/items");
  r.get("/{item_id}", tagged("item"));
  app.include_router(r);
  EXPECT_EQ(answer(app, "GET", "/items/a%20b")["body"]["params"]["item_id"], "a b");
  // "%25" decodes to "%", leaving "a%20b"; a second pass would turn that into "a b".
  EXPECT_EQ(answer(app, "GET", "/items/a%2520b")["body"]["params"]["item_id"], "a%20b");
  // A plus sign means a space in a query, not in a path.
  EXPECT_EQ(answer(app, "GET", "/items/a+b")["body"]["params"]["item_id"], "a+b");
}

TEST(Router, GuardRefusesPathSeparatorsAndDotSegmentsInIds) {
  HttpApp app("t", "1");
  Router r("/items");
  r.get("/{item_id}", tagged("item"));
  r.get("/{item_id}/video", tagged("video"));
  app.include_router(r);
  struct Case {
    const char* target;
  } cases[] = {
      {"/items/a%2Fb"}, {"/items/a%2fb/video"}, {"/items/%2E%2E"}, {"/items/%2e/video"}, {"/items/.."},
      {"/items/a%5Cb"}, {"/items/a%00b"},       {"/items//video"}, {"/items/%2E%2E%2Fetc/video"},
  };
  // The targets cover encoded slashes and backslashes, dot segments plain and encoded, a NUL byte
  // and an empty segment. Each gets the same answer as an unknown path.
  for (const auto& c : cases) {
    auto got = answer(app, "GET", c.target);
    EXPECT_EQ(got["status"], 404) << c.target;
    EXPECT_EQ(got["body"]["detail"], "Not Found") << c.target;
  }
  EXPECT_TRUE(is_safe_path_param("a.b"));
  EXPECT_TRUE(is_safe_path_param("..."));
  EXPECT_FALSE(is_safe_path_param(""));
}

TEST(Router, MethodMismatchIs405AndHeadUsesGetRoutes) {
  HttpApp app("t", "1");
  Router r("/things");
  r.get("", tagged("list"));
  r.post("", tagged("create"));
  app.include_router(r);
  Request del = bare_request("DELETE", "/things");
  Response res = app.handle(del);
  EXPECT_EQ(res.status, 405);
  // HEAD is served by the GET route yet is not listed here.
  EXPECT_EQ(res.header("Allow"), "GET, POST");
  EXPECT_EQ(answer(app, "HEAD", "/things")["body"]["route"], "list");
  EXPECT_EQ(answer(app, "POST", "/things")["body"]["route"], "create");
  EXPECT_EQ(answer(app, "GET", "/nothing")["status"], 404);
}

TEST(Router, ATrailingSlashDifferenceStillFindsTheRoute) {
  HttpApp app("t", "1");
  Router r("/things");
  r.get("", tagged("list"));
  r.get("/{id}/", tagged("one"));
  app.include_router(r);
  // Checked both ways: a template without the slash asked with one, then a template with it asked
  // without.
  EXPECT_EQ(answer(app, "GET", "/things/")["body"]["route"], "list");
  EXPECT_EQ(answer(app, "GET", "/things/7")["body"]["route"], "one");
}

TEST(Router, GatesRunInOrderBeforeTheHandlerAndCanRefuse) {
  HttpApp app("t", "1");
  std::vector<std::string> seen;
  // Stored as std::string because the handler reads it back with state_of<std::string>.
  Router r("/x", "x", [&](Request& req) {
    seen.push_back("router:" + req.route_template);
    req.state["user"] = std::string("u1");
  });
  r.get("/{id}", [&](Request& req) {
    seen.push_back("handler:" + *req.state_of<std::string>("user"));
    return json_response(nullptr);
  });
  app.include_router(r, "/open", [&](Request&) { seen.push_back("mount"); });
  app.include_router(r, "/closed", [](Request&) { throw HttpError(401, "Not authenticated"); });

  EXPECT_EQ(answer(app, "GET", "/open/x/1")["status"], 200);
  // The router's gate already sees the full template, so matching comes before the gates.
  EXPECT_EQ(seen, (std::vector<std::string>{"mount", "router:/open/x/{id}", "handler:u1"}));
  seen.clear();
  auto refused = answer(app, "GET", "/closed/x/1");
  EXPECT_EQ(refused["status"], 401);
  EXPECT_EQ(refused["body"]["detail"], "Not authenticated");
  // The mount's gate threw, so neither the router's gate nor the handler left an entry.
  EXPECT_TRUE(seen.empty());
}

TEST(Router, BadTemplatesAreRefusedAtDeclaration) {
  // Refused in turn: a parameter mixed with literal text, a path parameter that is not last, an
  // empty name and an unknown converter.
  Router r;
  EXPECT_THROW(r.get("/file-{id}.txt", tagged("x")), std::invalid_argument);
  EXPECT_THROW(r.get("/{rest:path}/more", tagged("x")), std::invalid_argument);
  EXPECT_THROW(r.get("/{}", tagged("x")), std::invalid_argument);
  EXPECT_THROW(r.get("/{id:int}", tagged("x")), std::invalid_argument);
}

TEST(Request, TargetGivesDecodedPathAndQuery) {
  Request r = bare_request("GET", "/a%20b/c?ticket=t%3A1&x=a+b&x=2&flag");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_path, "/a%20b/c");
  EXPECT_EQ(r.query_param("ticket"), "t:1");
  EXPECT_EQ(r.query_params("x"), (std::vector<std::string>{"a b", "2"}));
  // A key without "=" is present with an empty value, unlike a missing key, which gives nullopt.
  EXPECT_EQ(r.query_param("flag"), "");
  EXPECT_EQ(r.query_param("none"), std::nullopt);
  r.headers.emplace("Content-Type", "application/json");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

}  // namespace
}  // namespace tessarine_shared
