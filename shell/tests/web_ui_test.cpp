// The web interface as the engine hosts it from build/web, in headless
// Chromium without the shell: the start page's theme decision, the splash
// giving way once /health answers, and the sign-in form (no shell panels).
#include <gtest/gtest.h>

#include "base/process.h"
#include "support.h"
#include "support/build_paths.h"
#include "support/load_wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WebInterface, LoadsFromTheEngineAndOffersSignIn) {
  auto chromium = base::which("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  fs::path web = fs::path(Q_BIN_DIR).parent_path() / "web";
  ASSERT_TRUE(fs::exists(web / "index.html"));
  e2e::TempDir data;
  int port = e2e::free_port();
  e2e::Program engine({e2e::bin("quorvane-engine"), std::to_string(port)},
                      e2e::engine_env(data.path(), {{"QUORVANE_DIST_DIR", web.string()}}));
  ASSERT_EQ(e2e::wait_http(port, "/health", 30s), std::optional<long>(200)) << engine.output();
  auto dump = base::run_process({.argv = {chromium->string(), "--headless=new", "--no-sandbox", "--disable-gpu",
                                          "--user-data-dir=" + (data.path() / "chromium").string(),
                                          "--virtual-time-budget=5000", "--dump-dom",
                                          "http://127.0.0.1:" + std::to_string(port) + "/projects/abc"},
                                 .merge_stderr = false},
                                qtest::load_stretched(60s));
  ASSERT_EQ(dump.exit_code, 0) << dump.error;
  const std::string& dom = dump.output;
  EXPECT_NE(dom.find("<html lang=\"en\" class=\"dark\">"), std::string::npos) << dom;
  EXPECT_NE(dom.find("id=\"sign-in\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("placeholder=\"Access token\""), std::string::npos) << dom;
  EXPECT_EQ(dom.find("Starting up"), std::string::npos) << "the splash is still up";
}

}  // namespace
