// A catalogue block rendered by the running engine through the pinned
// HyperFrames command line when the animation library's address cannot be
// reached: the command line still writes a video, of a still picture, and
// exits 0, so the engine must tell the render failed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "offline_compositions.h"
#include "render_road.h"
#include "support/process_mark.h"

namespace {

using namespace e2e::road;

class CompositionRender : public ::testing::Test {
 protected:
  // No command line or browser of the render outlives the test.
  void TearDown() override { EXPECT_EQ(mark_.survivors(), std::vector<std::string>{}); }

  qtest::ProcessMark mark_;
};

TEST_F(CompositionRender, AnUnloadableAnimationLibraryFailsTheRenderAndNamesItsAddress) {
  ASSERT_TRUE(e2e::OfflineCompositions::available()) << "the Node tools of scripts/setup or Chromium are missing";
  const e2e::TempDir folder;
  e2e::OfflineCompositions compositions(folder.path(), 5);
  auto env = compositions.engine_env();
  // The library's stand-in answers only the library's own path: one folder
  // further down, the address answers 404, as an unreachable CDN fails.
  const std::string served = env["QUORVANE_GSAP_CDN_BASE"] + "/npm/gsap";
  const std::string gone = env["QUORVANE_GSAP_CDN_BASE"] + "/gone/npm/gsap";
  const fs::path page_file = fs::path(env["QUORVANE_HYPERFRAMES_BLOCKS_DIR"]) / "compositions" / "title-card.html";
  std::string page;
  {
    std::ifstream in(page_file, std::ios::binary);
    page.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto at = page.find(served);
  ASSERT_NE(at, std::string::npos);
  page.replace(at, served.size(), gone);
  std::ofstream(page_file, std::ios::binary) << page;
  const std::string address = gone + "@3.14.2/dist/gsap.min.js";
  ASSERT_NE(page.find(address), std::string::npos);

  RoadEngine engine(env);
  const auto created = engine.call("POST", "/api/hyperframes/compositions",
                                   json{{"name", "Launch title"},
                                        {"block_name", "title-card.html"},
                                        {"variables", {{"productName", "Halcyon"}}}}
                                       .dump());
  ASSERT_LT(created.status, 300) << created.text;
  const std::string id = created.body["id"];

  const auto rendered = engine.stream("/api/hyperframes/compositions/" + id + "/render");
  ASSERT_FALSE(rendered.empty());
  EXPECT_EQ(rendered.back().event, "error") << console_of(rendered);
  EXPECT_EQ(rendered.back().data.rfind("The animation library (GSAP) could not be loaded from " + address, 0), 0u)
      << rendered.back().data;

  const auto status = engine.call("GET", "/api/hyperframes/compositions/" + id + "/status");
  EXPECT_EQ(status.body["status"], "error") << status.text;
  EXPECT_TRUE(status.body["output_path"].is_null()) << status.text;
  EXPECT_EQ(engine.call("GET", "/api/hyperframes/compositions/" + id + "/video").status, 404);
  const auto history = engine.call("GET", "/api/hyperframes/compositions/" + id + "/history");
  ASSERT_TRUE(history.body.is_array() && history.body.size() == 1) << history.text;
  EXPECT_EQ(history.body[0]["status"], "error") << history.text;
}

}  // namespace
