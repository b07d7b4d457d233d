// The dependencies and doctor routers as the app mounts them under /api
// (without the token gate, which has its own tests).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/env_testing.h"
#include "freeze/component_environment.h"
#include "freeze/tests/provisioning_fixture.h"
#include "api/dependencies.h"
#include "api/doctor.h"
#include "tessarine_shared/http_app.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Mounts both routers on one app on top of the provisioning fixture, so a test can publish a
// release, call a route and then look at requests() and the disk to see what the route really did.
class DependencyRoutesTest : public freeze::testing::ProvisioningFixture {
 protected:
  void SetUp() override {
    ProvisioningFixture::SetUp();
    app_.include_router(dependencies_router(), "/api");
    app_.include_router(doctor_router(), "/api");
  }
  // Parses every body, so it suits only routes that answer with JSON; an empty body would throw
  // here.
  std::pair<int, json> call(const std::string& method, const std::string& target) {
    tessarine_shared::Request request;
    request.method = method;
    tessarine_shared::set_target(request, target);
    auto response = app_.handle(request);
    return {response.status, json::parse(response.body)};
  }
  // Publishes one release whose values come back in the answers: "tools-1" as the plan's id, 4096
  // as its installedBytes and "1.0" as the installed version in the status.
  void publish_tools() {
    json members = json::array();
    for (const char* f : {"bin/ffmpeg", "bin/ffprobe", "node", "hyperframes/cli.js", "chrome-headless-shell"})
      members.push_back({{"name", f}, {"type", "file"}, {"content", "x"}, {"mode", 0755}});
    publish("tools-1", "1.0", {pack("tools-1.tar.gz", members)}, 1, 4096);
  }
  tessarine_shared::HttpApp app_{"test", "0"};
};

TEST_F(DependencyRoutesTest, UnknownOrClimbingNamesAreRefusedBeforeAnyWork) {
  for (const char* verb : {"plan", "install"}) {
    auto [status, body] = call("POST", std::string("/api/dependencies/ffmpeg/") + verb);
    EXPECT_EQ(status, 404);
    // One inner pair that starts with a string makes an object, not an array. The outer
    // parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(body, (json{{"detail", "Unknown Quorvane dependency: ffmpeg"}}));
    // The separators are percent-encoded so that each name stays a single path segment until it is
    // decoded: "..%2Fquorvane-tools" then reads "../quorvane-tools", and %5C is a backslash.
    for (const char* name : {"..%2Fquorvane-tools", "%2E%2E", "quorvane-tools%2F..%2F..", "quorvane-tools%5C.."}) {
      auto [refused, detail] = call("POST", std::string("/api/dependencies/") + name + "/" + verb);
      EXPECT_EQ(refused, 404) << name;
    }
  }
  EXPECT_TRUE(requests().empty()) << "no name above may reach the download server";
  EXPECT_FALSE(fs::exists(data() / "dependencies"));
}

TEST_F(DependencyRoutesTest, StatusReadsReceiptsOnlyAndCreatesNothing) {
  // Removing the data root first gives the check at the end its meaning: if the folder exists
  // afterwards, the status route made it.
  fs::remove_all(data());
  auto [status, body] = call("GET", "/api/dependencies/status");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.at("app"), "quorvane");
  EXPECT_EQ(body.at("dataRoot"), data().string());
  ASSERT_EQ(body.at("dependencies").size(), 3u);
  // The order is part of the answer. The install test below relies on it when it reads index 0 for
  // the tools and index 2 for the ml entry.
  const char* order[] = {"quorvane-tools", "quorvane-remotion", "quorvane-ml"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(body["dependencies"][i]["dependency"], order[i]);
    EXPECT_EQ(body["dependencies"][i]["installed"], false);
  }
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_TRUE(requests().empty());
}

TEST_F(DependencyRoutesTest, PlanInstallAndStatusOfARelease) {
  publish_tools();
  auto [planned, plan] = call("POST", "/api/dependencies/quorvane-tools/plan");
  ASSERT_EQ(planned, 200) << plan.dump();
  EXPECT_EQ(plan.at("id"), "tools-1");
  EXPECT_EQ(plan.at("installedBytes"), 4096);
  EXPECT_EQ(plan.at("fits"), true);
  // Has to stay ahead of the install, which creates this directory.
  EXPECT_FALSE(fs::exists(dep_dir())) << "the preflight creates nothing";

  auto [installed, result] = call("POST", "/api/dependencies/quorvane-tools/install");
  ASSERT_EQ(installed, 200) << result.dump();
  EXPECT_EQ(result.at("source"), "download");
  // The second install finds what the first one left in place and reports "existing" instead of
  // downloading again.
  EXPECT_EQ(call("POST", "/api/dependencies/quorvane-tools/install").second.at("source"), "existing");

  auto [status, body] = call("GET", "/api/dependencies/status");
  EXPECT_EQ(body["dependencies"][0]["installed"], true);
  EXPECT_EQ(body["dependencies"][0]["version"], "1.0");
  EXPECT_EQ(body["dependencies"][0]["directory"], result.at("directory"));
  EXPECT_EQ(body["dependencies"][2]["installed"], false);
}

TEST_F(DependencyRoutesTest, InstallerFailuresAnswer424WithTheirMessage) {
  // With the server gone, plan and install both answer 424, but their messages differ: plan "could
  // not check", install "could not fetch".
  stop_server();
  auto [planned, plan] = call("POST", "/api/dependencies/quorvane-ml/plan");
  EXPECT_EQ(planned, 424);
  const std::string detail = plan.at("detail");
  // rfind with position 0 is a prefix test. The text after the colon is left open because it
  // depends on how the connection failed.
  EXPECT_EQ(detail.rfind("could not check quorvane-ml on the download server: ", 0), 0u) << detail;
  auto [installed, result] = call("POST", "/api/dependencies/quorvane-remotion/install");
  EXPECT_EQ(installed, 424);
  EXPECT_EQ(result.at("detail").get<std::string>().rfind("could not fetch quorvane-remotion from the download server: ", 0), 0u);
}

TEST_F(DependencyRoutesTest, DoctorReadsTheExportedVariables) {
  publish_tools();
  // Provisions by direct call instead of through the install route, because the test needs the
  // returned map of variable names and values.
  auto tools = freeze::provision_quorvane_tools(freeze::Environment{{"PATH", "/usr/bin"}});
  // Set where the engine reads them first, so no value another test of the
  // process left there hides them.
  std::vector<std::string> set;
  // Overlays outlast the test, so each name is remembered for removal at the end.
  for (const auto& [name, value] : tools) {
    base::env::set_overlay(name, value);
    set.push_back(name);
  }
  // The error variable is cleared both in the overlay and in the process environment, since a
  // leftover in either could spoil the first report.
  base::env::testing::drop_overlay("QUORVANE_COMPONENT_ERROR");
  ::unsetenv("QUORVANE_COMPONENT_ERROR");
  auto [status, report] = call("GET", "/api/doctor");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(report.at("ok"), true) << report.dump();
  EXPECT_EQ(report.at("tools").at("node").at("path"), tools.at("QUORVANE_NODE"));

  base::env::set_overlay("HYPERFRAMES_BROWSER_PATH", "");
  base::env::set_overlay("QUORVANE_COMPONENT_ERROR", "quorvane-tools could not be fetched.");
  set.insert(set.end(), {"HYPERFRAMES_BROWSER_PATH", "QUORVANE_COMPONENT_ERROR"});
  report = call("GET", "/api/doctor").second;
  EXPECT_EQ(report.at("ok"), false);
  EXPECT_EQ(report.at("tools").at("chromium"), (json{{"ok", false}, {"path", nullptr}}));
  // The remediation is the component error's own sentence followed by the general advice.
  EXPECT_EQ(report.at("remediation"),
            "quorvane-tools could not be fetched. Open Quorvane Settings, install the missing app-owned "
            "dependencies, then restart Quorvane.");
  // A failed EXPECT still gets here, but a failed ASSERT would return early and leave the overlays
  // to later tests, so the checks above should stay EXPECTs.
  for (const auto& name : set) base::env::testing::drop_overlay(name);
}

}  // namespace
}  // namespace api
