// A representative pair of the shipped catalogue rendered by the pinned
// HyperFrames command line, asserting what the frames show: the values given
// reach the picture, which is neither blank nor the block's placeholder. The
// whole catalogue renders in the bench-labelled suite (catalogue_suite/).
#include <gtest/gtest.h>

#include "catalogue_render_support.h"
#include "hyperframes_folders_env.h"

namespace marketing::hyperframes {
namespace {

namespace fs = std::filesystem;
using namespace hyperframes_test;

using CatalogueValues = CatalogueRenderTest<::testing::Test>;

TEST_F(CatalogueValues, AnotherProductNameChangesTheTitleCard) {
  auto plain = render_block(*blocks_, "title-card", nlohmann::json::object(), output("plain"));
  auto named = render_block(*blocks_, "title-card", {{"productName", "Brightwave Labs"}}, output("named"));
  ASSERT_EQ(plain.exit_code, 0) << plain.tail();
  ASSERT_EQ(named.exit_code, 0) << named.tail();
  // Once settled the frame is no blank, and the name's region is not the
  // default name the block shows in its place.
  EXPECT_GT(spread(frame(named.mp4, 3.0, 160, 90)), 40) << "the frame at 3 s is blank";
  const std::string crop = "1400:240:200:360";
  EXPECT_GT(mean_difference(frame(plain.mp4, 3.0, 140, 24, "gray", crop), frame(named.mp4, 3.0, 140, 24, "gray", crop)),
            2.0);
}

TEST_F(CatalogueValues, AScreenshotReplacesTheSlidesPlaceholder) {
  // As the runtime hands image assets over: an inline data URL.
  base::ProcessSpec spec;
  spec.argv = {"sh", "-c",
               "ffmpeg -v error -f lavfi -i color=c=0xff8800:s=320x180 -frames:v 1 -f image2pipe -vcodec png - | "
               "base64 -w0"};
  spec.merge_stderr = false;
  const std::string png = base::run_process(spec, std::chrono::seconds(60)).output;
  ASSERT_FALSE(png.empty());
  auto rendered = render_block(*blocks_, "screen-slide",
                               {{"screenshot", "data:image/png;base64," + png}, {"caption", "Orders in one view"}},
                               output("slide"));
  ASSERT_EQ(rendered.exit_code, 0) << rendered.tail();
  EXPECT_NE(probe(rendered.mp4).find("width=1920\nheight=1080\n"), std::string::npos);
  // The screenshot's panel, once it has come in, shows the image's orange:
  // neither the slate placeholder panel nor a blank frame.
  const std::string shot = frame(rendered.mp4, 3.0, 1, 1, "rgb24", "1200:600:360:170");
  ASSERT_EQ(shot.size(), 3u);
  EXPECT_GT(static_cast<unsigned char>(shot[0]), 200);
  EXPECT_GT(static_cast<unsigned char>(shot[1]), 100);
  EXPECT_LT(static_cast<unsigned char>(shot[1]), 170);
  EXPECT_LT(static_cast<unsigned char>(shot[2]), 60);
  EXPECT_GT(spread(frame(rendered.mp4, 3.0, 160, 90)), 40) << "the frame at 3 s is blank";
}

}  // namespace
}  // namespace marketing::hyperframes
