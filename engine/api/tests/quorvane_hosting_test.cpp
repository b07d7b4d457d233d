#include "server/quorvane_hosting.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "api/app_factory.h"
#include "api/engine_services_testing.h"
#include "support/temp_dir.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using tessarine_shared::Request;
using tessarine_shared::Response;

// A built UI folder beside a secret the hosting must never serve.
class UiFolder {
 public:
  UiFolder() {
    root_ = tmp_.path();
    fs::create_directories(dist() / "assets");
    write(dist() / "index.html", "<html>index</html>");
    write(dist() / "assets" / "app.js", "console.log(1)");
    write(dist() / "logo.png", "PNG");
    write(dist() / "favicon.svg", "<svg/>");
    write(root_ / "secret.txt", "secret");
    fs::create_directory_symlink(root_, dist() / "link-out");
  }
  fs::path dist() const { return root_ / "dist"; }

 private:
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  qtest::TempDir tmp_;
  fs::path root_;
};

Response get(const tessarine_shared::HttpApp& app, const std::string& target, const std::string& accept = "") {
  Request r;
  r.method = "GET";
  tessarine_shared::set_target(r, target);
  if (!accept.empty()) r.headers.emplace("Accept", accept);
  return app.handle(r);
}

TEST(Hosting, PathTests) {
  struct Case {
    const char* path;
    bool app_shell, non_spa, serve;
  } cases[] = {
      {"/", true, false, true},
      {"", true, false, true},
      {"/projects", true, false, true},
      {"/projects/abc/", true, false, true},
      {"/projectsx", false, false, false},
      {"/music/t1", true, false, true},
      {"/api", false, true, false},
      {"/api/projects", false, true, false},
      {"/apix", false, false, false},
      {"/assets/app.js", false, true, false},
      {"/favicon.svg", false, true, false},
      {"/health/", false, true, false},
      {"/openapi.json", false, true, false},
      {"/logo.png", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_shell_path(c.path), c.app_shell) << c.path;
    EXPECT_EQ(is_non_spa_path(c.path), c.non_spa) << c.path;
    EXPECT_EQ(should_serve_app_shell(c.path), c.serve) << c.path;
  }
  EXPECT_FALSE(should_serve_app_shell("/projects", "POST", true));
  EXPECT_FALSE(should_serve_app_shell("/projects", "GET", false));
}

TEST(Hosting, ViewsFilesAndFallbacks) {
  UiFolder ui;
  auto app = create_app(ui.dist(), idle_services_for_tests());
  struct Case {
    const char* target;
    const char* accept;
    int status;
    const char* body;
  } cases[] = {
      {"/", "", 200, "<html>index</html>"},
      {"/projects/abc", "text/html,application/xhtml+xml", 200, "<html>index</html>"},
      {"/projects/abc", "application/json", 200, "<html>index</html>"},
      {"/settings/", "text/html", 200, "<html>index</html>"},
      {"/api/nothing-here", "text/html", 404, R"({"detail":"Not found"})"},
      {"/docs", "text/html", 404, R"({"detail":"Not found"})"},
      {"/favicon.svg", "text/html", 404, R"({"detail":"Not found"})"},
      {"/logo.png", "", 200, "PNG"},
      {"/assets/app.js", "", 200, "console.log(1)"},
      {"/assets/missing.js", "", 404, R"({"detail":"Not found"})"},
      {"/elsewhere", "text/html", 404, R"({"detail":"Not found"})"},
      {"/health", "text/html", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    Response r = get(*app, c.target, c.accept);
    EXPECT_EQ(r.status, c.status) << c.target;
    std::string body = r.body;
    if (r.file) {
      std::ifstream in(r.file->path, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(body, c.body) << c.target;
    // The interface's own files run in its origin; only user media is sandboxed.
    if (r.file) EXPECT_FALSE(r.header("Content-Security-Policy").has_value()) << c.target;
  }
  EXPECT_EQ(get(*app, "/assets/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
}

TEST(Hosting, NoPathClimbsOutOfTheFolder) {
  UiFolder ui;
  auto app = create_app(ui.dist(), idle_services_for_tests());
  for (const char* target : {"/../secret.txt", "/..%2Fsecret.txt", "/%2E%2E/secret.txt", "/%2e%2e%2fsecret.txt",
                             "/assets/../../secret.txt", "/assets/..%2F..%2Fsecret.txt", "//etc/passwd",
                             "/%2Fetc%2Fpasswd", "/link-out/secret.txt", "/..%5Csecret.txt", "/C:%5Cwindows",
                             "/%252e%252e/secret.txt", "/logo.png%00.html"}) {
    Response r = get(*app, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_FALSE(r.file.has_value()) << target;
  }
  EXPECT_EQ(confined_file(ui.dist(), "logo.png"), ui.dist() / "logo.png");
  EXPECT_EQ(confined_file(ui.dist(), "link-out/secret.txt"), std::nullopt);
}

TEST(Hosting, WithoutAFolderNothingIsHosted) {
  auto app = create_app(fs::path("/nonexistent/quorvane/dist"), idle_services_for_tests());
  Response r = get(*app, "/", "text/html");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  EXPECT_EQ(get(*app, "/projects", "text/html").status, 404);
}

}  // namespace
}  // namespace server
