/*
 * Runs one sequence of reads and writes against the bootstrap config router, mounted alone under
 * "/api". The steps share the stored config, so each expectation depends on the writes before it
 * and their order matters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellowin_core/bootstrap_config.h"
#include "api/bootstrap_config.h"
#include "support.h"
#include "tessarine_shared/http_app.h"

namespace {

using nlohmann::json;
using tessarine_shared::Request;

// The bootstrap database is the process's own (fixed on first use): away
// from the real home folder first.
[[maybe_unused]] const auto& bootstrap_config_routes_temporary_home = e2e::use_temporary_home();

struct BootstrapConfigRoutesAnswer {
  int status;
  json body;
};

BootstrapConfigRoutesAnswer call(const tessarine_shared::HttpApp& app, const std::string& method, const std::string& body = "") {
  Request r;
  r.method = method;
  tessarine_shared::set_target(r, "/api/bootstrap-config");
  r.body = body;
  auto res = app.handle(r);
  // json::parse throws on text that is not JSON, so every answer, refusals included, must have a
  // JSON body.
  return {res.status, json::parse(res.body)};
}

TEST(BootstrapConfigRoutes, GetAndPutThroughTheRouter) {
  tessarine_shared::HttpApp app("test", "0");
  app.include_router(api::bootstrap_config_router(), "/api");
  // Clears what an earlier test in this process may have saved, so the first GET sees no folder.
  pellowin_core::save_bootstrap_config(json::object());

  auto got = call(app, "GET");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, (json{{"assets_dir", nullptr}}));

  auto put = call(app, "PUT", R"({"assets_dir": "/srv/assets"})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, (json{{"assets_dir", "/srv/assets"}}));
  // A null in a PUT leaves the stored folder as it is, and the answer shows the kept value.
  EXPECT_EQ(call(app, "PUT", R"({"assets_dir": null})").body, (json{{"assets_dir", "/srv/assets"}}));
  EXPECT_EQ(call(app, "GET").body, (json{{"assets_dir", "/srv/assets"}}));

  auto bad = call(app, "PUT", R"({"assets_dir": 5})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body["detail"][0]["loc"], (json{"body", "assets_dir"}));
  EXPECT_EQ(call(app, "PUT", "not json").status, 422);
  // Neither refused PUT, the wrong type or the malformed text, may have changed the stored folder.
  EXPECT_EQ(call(app, "GET").body, (json{{"assets_dir", "/srv/assets"}}));

  EXPECT_EQ(call(app, "PUT", R"({"assets_dir": ""})").body, (json{{"assets_dir", nullptr}}));
  EXPECT_EQ(call(app, "GET").body, (json{{"assets_dir", nullptr}}));
}

}  // namespace
