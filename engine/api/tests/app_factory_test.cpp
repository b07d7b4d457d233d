/*
 * Checks the assembled app in process: which routes answer without credentials, the order of the
 * mounted routers, the gate, CORS, request logging and the ticket allow-list. Most tests build a
 * request with request() and pass it to the handle method of an app from app(); the gate and the
 * router lists are called directly. The ticket test compares the allow-list with the app's route
 * table by exact template text, then runs the same comparison on a small app with known gaps to
 * show that it reports them.
 */
#include "api/app_factory.h"
#include "api/engine_services_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "api/auth_gate.h"
#include "server/auth.h"
#include "server/server_config.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/tests/test_support.h"

namespace api {
namespace {

using tessarine_shared::Request;
using tessarine_shared::Response;

Request request(const std::string& method, const std::string& target, tessarine_shared::Headers headers = {}) {
  Request r;
  r.method = method;
  tessarine_shared::set_target(r, target);
  r.headers = std::move(headers);
  return r;
}

// Each call builds a new app on idle services, so tests share no app object.
std::unique_ptr<tessarine_shared::HttpApp> app() { return create_app(std::nullopt, idle_services_for_tests()); }

TEST(AppFactory, OpenRoutesAnswerExactlyWithoutAuthorization) {
  auto a = app();
  auto health = request("GET", "/health");
  Response r = a->handle(health);
  EXPECT_EQ(r.status, 200);
  // Health is compared as parsed JSON, so spacing does not matter. The manifest below is compared
  // as raw text, which also fixes its key order and spacing.
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"ok", true}}));

  auto manifest = request("GET", "/connections/manifest");
  r = a->handle(manifest);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"apiVersion":"1.0","connectionId":"quorvane","pluginId":"quorvane","name":"Quorvane",)"
            R"("version":"0.2.0","capabilities":["storyboard","composition-timeline","music","narration",)"
            R"("final-assembly"],"endpoints":{"health":"/health","doctor":"/api/doctor",)"
            R"("projects":"/api/projects","plugins":"/api/plugins"}})");
}

// Prefix and tag are compared as pairs in sequence, because a prefix alone is not unique:
// "/projects" appears once for projects and once for render. A router that is added, removed or
// moved needs the same edit in this list.
TEST(AppFactory, RoutersAreMountedInTheFixedOrder) {
  std::vector<std::pair<std::string, std::string>> mounted;
  for (const auto& r : API_ROUTERS(idle_services_for_tests())) mounted.emplace_back(r.prefix(), r.tag());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/catalog", "catalog"},
      {"", ""},
      {"", ""},
      {"/projects", "projects"},
      {"/projects", "render"},
      {"/queue", "queue"},
      {"/settings", "settings"},
      {"/bootstrap-config", "bootstrap-config"},
      {"/assets", "assets"},
      {"/backups", "backups"},
      {"/compositions", "compositions"},
      {"/media", "media"},
      {"/media-assets", "media-assets"},
      {"/media-generation", "media-generation"},
      {"/hyperframes", "hyperframes"},
      {"/hyperframes/drafts", "hyperframes"},
      {"/music", "music"},
      {"/fonts", "fonts"},
      {"/nimbrel/proposals", "nimbrel"},
      {"/campaigns", "campaigns"},
      {"", "timing-metrics"},
  };
  EXPECT_EQ(mounted, expected);
  // These prefixes already contain "/api", while the routers listed above carry only their own
  // part, such as "/settings".
  EXPECT_EQ(CONNECTIONS_ROUTER_PREFIXES(), (std::vector<std::string>{"/api/connections", "/api/plugins"}));
  // The size is asserted, not just expected, because the next line indexes the first element. It
  // also makes a second ungated router fail the test.
  ASSERT_EQ(UNGATED_ROUTERS().size(), 1u);
  EXPECT_EQ(UNGATED_ROUTERS()[0].prefix(), "/auth");
}

// The gate is called without an app around it. The request carries no headers and only a made-up
// ticket, so both ways in must fail; FAIL() is reached only if the gate returns normally.
TEST(AppFactory, TheGateRefusesARequestWithoutCredentials) {
  auto r = request("GET", "/api/projects?ticket=not-a-ticket");
  try {
    require_auth_or_ticket(r);
    FAIL() << "the gate let a request through";
  } catch (const tessarine_shared::HttpError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.detail(), "Not authenticated");
  }
}

TEST(AppFactory, CorsAllowsTheDevelopmentAndDesktopOrigins) {
  auto a = app();
  for (const auto& origin : server::CORS_ALLOW_ORIGINS()) {
    auto pre = request("OPTIONS", "/api/projects",
                       {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
    Response r = a->handle(pre);
    EXPECT_EQ(r.status, 200) << origin;
    // The answer must echo the very origin that asked, so a wildcard would fail here.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  }
  // Without a fixed count, an origin dropped from the list would simply be skipped by the loop
  // above.
  EXPECT_EQ(server::CORS_ALLOW_ORIGINS().size(), 5u);
  auto refused = request("OPTIONS", "/api/projects",
                         {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(a->handle(refused).status, 400);
}

TEST(AppFactory, UnknownRouteIs404AndLogged) {
  // The capture is set up before the app exists, so it covers everything the app logs.
  test_support::CapturedLog log;
  auto a = app();
  auto r = request("GET", "/no/such/route?ticket=secret");
  Response res = a->handle(r);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"detail":"Not Found"})");
  auto lines = log.of("tessarine.requests");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests only whether the line starts with this text; what follows the
  // status is left open.
  EXPECT_EQ(lines[0].rfind("WARNING GET /no/such/route 404 ", 0), 0u) << lines[0];
  // The path is logged without its query, so a ticket sent in the URL must not show up in the log.
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
}

// How many ticket templates have no mounted route yet. The router that
// mounts one lowers it (the test below names the templates still missing);
// at 0 every template of the allow-list must be a mounted GET route.
constexpr size_t TICKET_TEMPLATES_NOT_YET_MOUNTED = 0;

// The ticket templates of `app` that no route has, and those whose routes
// have no GET.
struct TicketRouteCheck {
  // The views point at the entries of server::TICKET_ROUTE_PATHS, not at the app's routes, so a
  // result stays usable after the app is gone.
  std::vector<std::string_view> not_mounted, not_get;
};

// Methods are first gathered per template, since one template can have several routes. Each ticket
// template then lands in at most one list: not_mounted when no route has it, not_get when its
// routes lack GET. A template with both GET and POST is in neither.
TicketRouteCheck check_ticket_routes(const tessarine_shared::HttpApp& app) {
  std::map<std::string, std::set<std::string>> methods;  // template -> its methods
  for (const auto& route : app.routes()) methods[route.path_template].insert(route.method);
  TicketRouteCheck check;
  for (std::string_view t : server::TICKET_ROUTE_PATHS) {
    auto it = methods.find(std::string(t));
    if (it == methods.end()) check.not_mounted.push_back(t);
    else if (!it->second.count("GET")) check.not_get.push_back(t);
  }
  return check;
}

// Every entry starts with its own line break, so an empty list adds nothing to the message.
std::string lines(const std::vector<std::string_view>& templates) {
  std::string out;
  for (std::string_view t : templates) out += "\n  " + std::string(t);
  return out;
}

TEST(AppFactory, EveryTicketTemplateIsTheTemplateOfAMountedGetRoute) {
  TicketRouteCheck check = check_ticket_routes(*app());
  std::cout << "ticket templates not mounted yet: " << check.not_mounted.size() << lines(check.not_mounted) << "\n";
  EXPECT_THAT(check.not_get, ::testing::IsEmpty()) << "mounted without GET:" << lines(check.not_get);
  // The count must match exactly, so mounting a missing template also fails until the constant is
  // lowered.
  EXPECT_EQ(check.not_mounted.size(), TICKET_TEMPLATES_NOT_YET_MOUNTED) << "not mounted:" << lines(check.not_mounted);

  // The check itself: a template served by POST alone, or not at all, is named.
  tessarine_shared::HttpApp other("t", "0");
  tessarine_shared::Router fonts("/fonts");
  fonts.post("/file", [](Request&) { return Response(); });
  fonts.get("/{name}/video", [](Request&) { return Response(); });
  other.include_router(fonts, "/api");
  check = check_ticket_routes(other);
  EXPECT_EQ(check.not_get, std::vector<std::string_view>{"/api/fonts/file"});
  // The POST-only "/api/fonts/file" is mounted and so counts under not_get; all the other
  // templates are missing here, hence the size less one.
  EXPECT_EQ(check.not_mounted.size(), server::TICKET_ROUTE_PATHS.size() - 1);
}

}  // namespace
}  // namespace api
