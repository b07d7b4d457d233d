// A talking-head clip made by the avatar-engine stand-in, placed in a
// project as an effect and rendered whole by the running engine: the clip's
// page through the pinned HyperFrames command line at draft quality, then
// the project's scene, its effects pass and delivery.
#include <gtest/gtest.h>

#include <algorithm>

#include "domain/rendering/tests/media_fixtures.h"
#include "offline_compositions.h"
#include "render_road.h"
#include "support/process_mark.h"

namespace {

using namespace e2e::road;
using domain::rendering::testing::colour_at;

class CompositionEffect : public ::testing::Test {
 protected:
  // No command line or browser of the clip's render outlives the test.
  void TearDown() override { EXPECT_EQ(mark_.survivors(), std::vector<std::string>{}); }

  qtest::ProcessMark mark_;
};

TEST_F(CompositionEffect, ATalkingHeadClipPlacedInAProjectShowsInTheDeliveredVideo) {
  ASSERT_TRUE(e2e::OfflineCompositions::available()) << "the Node tools of scripts/setup or Chromium are missing";
  const e2e::TempDir folder;
  e2e::OfflineCompositions compositions(folder.path(), 5);
  // The presenter's source: one second of blue, so the clip is told apart
  // from the slate panel the page shows without a video.
  const fs::path source = folder.path() / "desk.mp4";
  ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x64:d=1", "-pix_fmt", "yuv420p", source.string()});
  e2e::PeerStandinOptions options;
  options.role = "avatar";
  options.script = {
      {"/catalog",
       {{"json",
         {{"voices", {{{"name", "espeak-en"}, {"checkpoint", "espeak-ng/en"}, {"ref_audio", nullptr}}}},
          {"faces", {{{"name", "still"}, {"unet", "standin-unet"}}}},
          {"sources", {{{"name", "desk"}, {"path", source.string()}, {"media_type", "video"}}}},
          {"defaults", {{"voice", "espeak-en"}, {"face", "still"}, {"source", "desk"}}}}}}},
      {"/tts/generate", {{"pass", true}, {"final_at_submit", true}}},
      {"/lipsync/generate", {{"pass", true}, {"final_at_submit", true}}}};
  e2e::PeerStandin avatar(options);

  // The shipped layout: the database and the projects folder side by side in
  // the data folder.
  auto env = compositions.engine_env();
  env["QUORVANE_DB_PATH"] = (folder.path() / "quorvane.db").string();
  env["QUORVANE_PROJECTS_DIR"] = (folder.path() / "quorvane-projects").string();
  RoadEngine engine(env);
  const auto connected =
      engine.call("PUT", "/api/connections/pellowin/endpoint", json{{"base_url", avatar.url()}}.dump());
  ASSERT_LT(connected.status, 300) << connected.text;
  // The route's own defaults: no lower third, the picture-in-picture layout.
  const auto made = engine.call("POST", "/api/hyperframes/avatar-clip",
                                json{{"script", "Hello there, and welcome to the tour."}}.dump(), "application/json", 300);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string clip = made.body["composition"]["id"];
  const std::string page = engine.call("GET", "/api/hyperframes/compositions/" + clip).body["draft_block_html"];
  const auto at = page.find("data-duration=\"");
  ASSERT_NE(at, std::string::npos);
  const double seconds = std::stod(page.substr(at + 15));
  ASSERT_GT(seconds, 1.2);

  const auto created = engine.call("POST", "/api/projects", json{{"name", "Presented"}}.dump());
  ASSERT_LT(created.status, 300) << created.text;
  const std::string id = created.body.contains("id") ? created.body["id"].get<std::string>()
                                                     : created.body["meta"]["id"].get<std::string>();
  const double length = std::min(seconds, 2.0);
  const json document = {
      {"scenes", json::array({{{"type", "blank"}, {"id", "pause"}, {"duration", length}}})},
      {"effects_tracks",
       json::array({{{"id", "presenter"}, {"kind", "hyperframes"}, {"composition", clip}, {"start", 0},
                     {"duration", length}}})}};
  const auto saved = engine.call("PUT", "/api/projects/" + id, document.dump());
  ASSERT_LT(saved.status, 300) << saved.text;

  const auto rendered = engine.stream("/api/projects/" + id + "/render");
  ASSERT_FALSE(rendered.empty());
  ASSERT_EQ(rendered.back().event, "done") << console_of(rendered) << "\n" << engine.output();
  const fs::path output = rendered.back().data;
  EXPECT_EQ(probe(output, "stream=width,height", "v:0"), "1920\n1080");

  // The panel has faded in by then: it shows the clip's blue, not the slate
  // panel of the page without a video, nor the project's blank scene.
  const auto panel = colour_at(output, std::min(1.5, length - 0.3), 1200, 180, 560, 720);
  EXPECT_GT(panel[2], 150) << ::testing::PrintToString(panel);
  EXPECT_LT(panel[0], 80) << ::testing::PrintToString(panel);
  EXPECT_LT(panel[1], 80) << ::testing::PrintToString(panel);
}

}  // namespace
