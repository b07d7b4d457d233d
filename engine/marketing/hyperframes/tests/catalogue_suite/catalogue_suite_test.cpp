// The whole shipped catalogue rendered by the pinned HyperFrames command
// line: each block becomes an MP4 of its frame size and length that moves
// and is not one flat colour. Thirty renders cost tens of minutes on a
// two-core machine, so this suite carries the label "bench" and runs with
// `make bench` (ctest -C bench -L bench), not with `make test`.
#include <gtest/gtest.h>

#include "browser/catalogue_render_support.h"
#include "hyperframes_folders_env.h"

namespace marketing::hyperframes {
namespace {

namespace fs = std::filesystem;
using namespace hyperframes_test;

// Every page of the shipped catalogue folder, by name without ".html".
std::vector<std::string> catalogue_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(shipped_blocks() / "compositions"))
    if (entry.path().extension() == ".html") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CatalogueRender : public CatalogueRenderTest<::testing::TestWithParam<std::string>> {};

TEST_P(CatalogueRender, RendersToMovingVideoOfItsSizeAndLength) {
  const std::string name = GetParam();
  const double seconds = page_duration(read_whole(blocks_->page(name)));
  auto rendered = render_block(*blocks_, name, nlohmann::json::object(), output(name));
  ASSERT_EQ(rendered.exit_code, 0) << rendered.tail();
  const std::string info = probe(rendered.mp4);
  EXPECT_NE(info.find("width=1920\nheight=1080\n"), std::string::npos) << info;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex("duration=([0-9.]+)"))) << info;
  EXPECT_NEAR(std::stod(m[1]), seconds, 1.0 / kCatalogueFps + 1e-6) << info;
  const std::string early = frame(rendered.mp4, seconds * 0.1, 160, 90);
  const std::string later = frame(rendered.mp4, seconds * 0.6, 160, 90);
  EXPECT_GT(mean_difference(early, later), 0.5) << "the frames at 10% and 60% are the same";
  EXPECT_GT(spread(later), 40) << "the frame at 60% is flat";
}

INSTANTIATE_TEST_SUITE_P(Blocks, CatalogueRender, ::testing::ValuesIn(catalogue_names()), [](const auto& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

using CatalogueClip = CatalogueRender;

TEST_F(CatalogueClip, TalkingHeadShowsItsClip) {
  // As the route that makes a clip composition does, the length becomes the
  // clip's; the clip lies inside the project folder the command line serves.
  const fs::path page = blocks_->page("talking-head-embed");
  std::string text = read_whole(page);
  text.replace(text.find("data-duration=\"12\""), 18, "data-duration=\"2\"");
  write_whole(page, text);
  fs::create_directories(blocks_->folder() / "assets");
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=640x480:d=3:r=10", "-c:v", "libx264",
               "-pix_fmt", "yuv420p", (blocks_->folder() / "assets" / "clip.mp4").string()};
  ASSERT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);

  auto rendered = render_block(*blocks_, "talking-head-embed", {{"videoSrc", "assets/clip.mp4"}, {"lowerThird", "Ana"}},
                               output("clip"));
  ASSERT_EQ(rendered.exit_code, 0) << rendered.tail();
  // The picture-in-picture panel is the clip's red; without a clip it is the
  // neutral grey panel.
  const std::string pip = frame(rendered.mp4, 1.5, 1, 1, "rgb24", "560:720:1200:180");
  ASSERT_EQ(pip.size(), 3u);
  EXPECT_GT(static_cast<unsigned char>(pip[0]), 200);
  EXPECT_LT(static_cast<unsigned char>(pip[1]), 60);
  EXPECT_LT(static_cast<unsigned char>(pip[2]), 60);
}

}  // namespace
}  // namespace marketing::hyperframes
