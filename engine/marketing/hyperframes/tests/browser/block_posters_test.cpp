#include "marketing/hyperframes/block_posters.h"

#include <gtest/gtest.h>

#include <fstream>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include "base/env.h"
#include "base/files.h"
#include "browser_tools.h"
#include "hyperframes_folders_env.h"
#include "marketing/hyperframes/render_folders.h"
#include "support/process_mark.h"
#include "support/temp_dir.h"

namespace marketing::hyperframes {
namespace {

namespace fs = std::filesystem;

// A block whose red box travels from x = 0 to x = 1000 along its paused
// timeline, on a background of `background`, with the box's colour coming
// from the schema's default: at 60 % the box stands at x = 600.
std::string moving_box(const std::string& background = "#000") {
  return R"(<!doctype html>
<html data-composition-variables='[{"id": "boxColour", "type": "color", "label": "Box", "default": "#ff0000"}]'>
<head><script src="https://cdn.jsdelivr.net/npm/gsap@3.14.2/dist/gsap.min.js"></script>
<style>html, body { margin: 0; background: )" +
         background + R"(; } #box { position: absolute; left: 0; top: 400px; width: 200px; height: 200px; }</style>
</head><body><div id="root" data-composition-id="box" data-width="1920" data-height="1080" data-duration="2">
<div id="box"></div></div>
<script>
document.getElementById("box").style.background = window.__hyperframes.getVariables().boxColour;
window.__timelines = window.__timelines || {};
window.__timelines["box"] = gsap.timeline({ paused: true }).to("#box", { x: 1000, duration: 2, ease: "none" }, 0);
</script></body></html>
)";
}

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  // The pixel at (x, y) as "r,g,b,a".
  std::string at(int x, int y) const {
    const auto* p = &rgba[static_cast<std::size_t>(4 * (y * width + x))];
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
  }
};

Picture read_png(const fs::path& file) {
  Picture picture;
  int channels = 0;
  unsigned char* pixels = stbi_load(file.c_str(), &picture.width, &picture.height, &channels, 4);
  if (!pixels) return picture;
  picture.rgba.assign(pixels, pixels + 4 * picture.width * picture.height);
  stbi_image_free(pixels);
  return picture;
}

class BlockPostersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Q_SKIP_WITHOUT_BROWSER_TOOLS();
    hyperframes_test::point_at_browser_tools();
    fs::remove_all(POSTERS_DIR() / "blocks");
  }
  void TearDown() override { EXPECT_EQ(mark_.survivors(), std::vector<std::string>{}); }

  fs::path page(const std::string& name, const std::string& text) {
    const fs::path file = pages_.path() / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  qtest::TempDir pages_{"q-block-posters-"};
  qtest::ProcessMark mark_;
};

// The block is drawn at its schema's defaults, 60 % into its timeline, as a
// quarter-size picture: the box stands at x = 600 (150 in the picture), not
// where it starts; the page's own library address is answered offline; a
// page that paints no background leaves the picture transparent.
TEST_F(BlockPostersTest, DrawsTheBlockAtItsDefaultsFromTheMiddleOfItsTimeline) {
  const fs::path opaque = page("opaque.html", moving_box());
  const fs::path clear = page("clear.html", moving_box("transparent"));
  const auto poster = ensure_block_poster(opaque, {opaque, clear});
  ASSERT_EQ(poster.outcome, BlockPoster::Outcome::drawn);
  EXPECT_EQ(poster.file.parent_path(), POSTERS_DIR() / "blocks");
  const Picture picture = read_png(poster.file);
  ASSERT_EQ(picture.width, 480);
  ASSERT_EQ(picture.height, 270);
  EXPECT_EQ(picture.at(175, 125), "255,0,0,255") << "where the box stands at 60 %";
  EXPECT_EQ(picture.at(25, 125), "0,0,0,255") << "where the box starts";

  // The other page of the catalogue was drawn by the same browser.
  const auto other = block_poster_path(clear);
  ASSERT_TRUE(other);
  ASSERT_TRUE(fs::exists(*other)) << "the catalogue's other block was not drawn with the first";
  EXPECT_EQ(read_png(*other).at(25, 25), "0,0,0,0");
}

// A poster is drawn once for the page's text: asked again it is answered as
// it stands; an edited page gets a new one and its old one goes.
TEST_F(BlockPostersTest, IsDrawnOncePerPageTextAndAgainWhenThePageChanges) {
  const fs::path file = page("box.html", moving_box());
  const fs::path first = ensure_block_poster(file, {file}).file;
  ASSERT_FALSE(first.empty());
  const auto drawn_at = fs::last_write_time(first);
  EXPECT_EQ(ensure_block_poster(file, {file}).file, first);
  EXPECT_EQ(fs::last_write_time(first), drawn_at);

  page("box.html", moving_box("#fff"));
  const fs::path second = ensure_block_poster(file, {file}).file;
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_FALSE(fs::exists(first)) << "the poster of the page's old text is kept";
  EXPECT_EQ(read_png(second).at(25, 125), "255,255,255,255");
}

// A page the browser never finishes loading is given up: the catalogue's
// other blocks are still drawn, and asking for its poster again answers at
// once that there is none instead of starting another browser.
TEST_F(BlockPostersTest, APageThatNeverLoadsIsGivenUpAndTheOthersAreDrawn) {
  const fs::path stuck = page("a-stuck.html", "<!doctype html><html><body><script>for (;;) {}</script></body></html>");
  const fs::path box = page("box.html", moving_box());
  EXPECT_EQ(ensure_block_poster(stuck, {stuck, box}).outcome, BlockPoster::Outcome::failed);
  const auto drawn = block_poster_path(box);
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(fs::exists(*drawn)) << "one stuck block left the rest of the catalogue without posters";
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(ensure_block_poster(stuck, {stuck, box}).outcome, BlockPoster::Outcome::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(2));
}

// Without a tool of the browser the poster is not drawn, and says which
// tool and where it was looked for, at once and without a browser; nothing
// of that is remembered, so the poster is drawn as soon as the tool is there.
TEST_F(BlockPostersTest, AMissingToolIsNamedAndThePosterIsDrawnOnceItIsThere) {
  const fs::path box = page("box.html", moving_box());
  const fs::path absent_node = pages_.path() / "tools" / "node";
  const struct {
    const char* variable;
    std::string value;
    std::string named;
  } cases[] = {
      {"QUORVANE_NODE", absent_node.string(), "Node 22 (QUORVANE_NODE names " + absent_node.string()},
      {"QUORVANE_BROWSER_MODULES", pages_.path().string(),
       "the browser driver puppeteer-core (not in " + pages_.path().string() + ")"},
  };
  for (const auto& c : cases) {
    hyperframes_test::point_at_browser_tools();
    base::env::set_overlay(c.variable, c.value);
    const auto asked = std::chrono::steady_clock::now();
    const auto missing = ensure_block_poster(box, {box});
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << c.variable;
    EXPECT_EQ(missing.outcome, BlockPoster::Outcome::tools_missing) << c.variable;
    ASSERT_EQ(missing.missing.size(), 1u) << c.variable;
    EXPECT_EQ(missing.missing[0].rfind(c.named, 0), 0u) << missing.missing[0];
  }
  hyperframes_test::point_at_browser_tools();
  EXPECT_EQ(ensure_block_poster(box, {box}).outcome, BlockPoster::Outcome::drawn) << "the missing tool was remembered";
}

}  // namespace
}  // namespace marketing::hyperframes
