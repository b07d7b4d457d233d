// The shipped catalogue rendered by the pinned HyperFrames command line:
// each block becomes an MP4 of its frame size and length that moves and is
// not one flat colour. Renders run at 5 fps in draft quality; the page, not
// the frame rate, is what is under test. Thirty renders cost tens of minutes
// on a two-core machine, so they run only when QUORVANE_CATALOGUE_RENDERS is
// "1" (as after a change to the catalogue or the command line).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "browser_tools.h"
#include "gsap_cdn_standin.h"
#include "hyperframes_folders_env.h"
#include "marketing/hyperframes/cli_command.h"
#include "marketing/hyperframes/gsap_loader.h"
#include "support/temp_dir.h"

namespace marketing::hyperframes {
namespace {

namespace fs = std::filesystem;

constexpr int kFps = 5;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A copy of the shipped blocks folder whose loaders name the CDN stand-in,
// so renders run offline.
class BlocksCopy {
 public:
  explicit BlocksCopy(const std::string& cdn_base) {
    fs::copy(fs::path(Q_SOURCE_DIR) / "engine/marketing/hyperframes/blocks", folder(), fs::copy_options::recursive);
    const std::string shipped = gsap_loader_url(base::env::of({}));
    const std::string local = gsap_loader_url(base::env::of({{"QUORVANE_GSAP_CDN_BASE", cdn_base}}));
    for (const auto& entry : fs::directory_iterator(folder() / "compositions")) {
      std::string page = read_file(entry.path());
      for (std::size_t at; (at = page.find(shipped)) != std::string::npos;) page.replace(at, shipped.size(), local);
      write_file(entry.path(), page);
    }
  }
  fs::path folder() const { return dir_.path() / "blocks"; }
  fs::path page(const std::string& name) const { return folder() / "compositions" / (name + ".html"); }

 private:
  qtest::TempDir dir_{"q-catalogue-render-"};
};

struct Rendered {
  int exit_code = -1;
  std::string log;
  fs::path mp4;
};

Rendered render(const BlocksCopy& blocks, const std::string& name, const nlohmann::json& variables,
                const fs::path& out) {
  base::ProcessSpec spec;
  spec.argv = hyperframes_cli_command("render", {".", "-c", "compositions/" + name + ".html", "-o", out.string(),
                                                  "--fps", std::to_string(kFps), "--quality", "draft", "--workers",
                                                  "1", "--variables", variables.dump()});
  spec.env = resolve_node22_env();
  spec.cwd = blocks.folder();
  auto result = base::run_process(spec, std::chrono::minutes(10));
  return {result.timed_out ? -1 : result.exit_code, result.output, out};
}

std::string probe(const fs::path& mp4) {
  base::ProcessSpec spec;
  spec.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height:format=duration",
               "-of", "default=noprint_wrappers=1", mp4.string()};
  return base::run_process(spec, std::chrono::seconds(30)).output;
}

// One frame at `t` seconds, scaled to `w` x `h`, as raw bytes of `pix_fmt`;
// `crop` (ffmpeg's w:h:x:y) first when given.
std::string frame(const fs::path& mp4, double t, int w, int h, const std::string& pix_fmt = "gray",
                  const std::string& crop = "") {
  base::ProcessSpec spec;
  std::string filter = (crop.empty() ? "" : "crop=" + crop + ",") + "scale=" + std::to_string(w) + ":" + std::to_string(h);
  spec.argv = {"ffmpeg", "-v", "error", "-ss", std::to_string(t), "-i", mp4.string(), "-frames:v", "1", "-vf", filter,
               "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"};
  spec.merge_stderr = false;
  return base::run_process(spec, std::chrono::seconds(60)).output;
}

double mean_difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return -1;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
  return sum / static_cast<double>(a.size());
}

int spread(const std::string& pixels) {
  if (pixels.empty()) return 0;
  auto [low, high] = std::minmax_element(pixels.begin(), pixels.end(),
                                         [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  return static_cast<unsigned char>(*high) - static_cast<unsigned char>(*low);
}

double page_duration(const std::string& page) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(page, m, std::regex("data-duration=\"([0-9.]+)\"")));
  return std::stod(m[1]);
}

class CatalogueRender : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Q_SKIP_WITHOUT_BROWSER_TOOLS();
    hyperframes_test::point_at_browser_tools();
    cdn_ = std::make_unique<hyperframes_test::GsapCdnStandin>();
    blocks_ = std::make_unique<BlocksCopy>(cdn_->base());
  }
  void TearDown() override {
    blocks_.reset();
    cdn_.reset();
  }
  fs::path output(const std::string& name) const { return out_.path() / (name + ".mp4"); }

  std::unique_ptr<hyperframes_test::GsapCdnStandin> cdn_;
  std::unique_ptr<BlocksCopy> blocks_;
  qtest::TempDir out_{"q-catalogue-out-"};
};

TEST_P(CatalogueRender, RendersToMovingVideoOfItsSizeAndLength) {
  const std::string name = GetParam();
  const double seconds = page_duration(read_file(blocks_->page(name)));
  auto rendered = render(*blocks_, name, nlohmann::json::object(), output(name));
  ASSERT_EQ(rendered.exit_code, 0) << rendered.log.substr(rendered.log.size() > 4000 ? rendered.log.size() - 4000 : 0);
  const std::string info = probe(rendered.mp4);
  EXPECT_NE(info.find("width=1920\nheight=1080\n"), std::string::npos) << info;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex("duration=([0-9.]+)"))) << info;
  EXPECT_NEAR(std::stod(m[1]), seconds, 1.0 / kFps + 1e-6) << info;
  const std::string early = frame(rendered.mp4, seconds * 0.1, 160, 90);
  const std::string later = frame(rendered.mp4, seconds * 0.6, 160, 90);
  EXPECT_GT(mean_difference(early, later), 0.5) << "the frames at 10% and 60% are the same";
  EXPECT_GT(spread(later), 40) << "the frame at 60% is flat";
}

// Every catalogue block, rendered only with QUORVANE_CATALOGUE_RENDERS=1: one
// block takes over a minute of Chromium capture on this machine, so the whole
// catalogue would hold the browser lock for half an hour of a two-core run.
std::vector<std::string> rendered_blocks() {
  if (base::env::non_blank("QUORVANE_CATALOGUE_RENDERS").value_or("") != "1") return {};
  return {"brand-outro-card", "chapter-bumper", "comparison-row", "cursor-click-demo",
          "faceted-edge-flow", "flagship-launch-sting", "glass-card",
          "halftone-shader-backdrop", "logo-outro", "lower-third",
          "morph-container-ui", "neon-texture-title", "pill-callout",
          "rotary-word-drum", "screen-slide", "signal-flow", "split-flap-word-dial",
          "spotlight-ring", "stat-card", "stat-counter-burst", "sting-title-to-cta",
          "talking-head-embed", "title-card", "typewriter", "video-player-frame",
          "wireframe-mesh", "word-reveal", "zoom-through-transition"};
}
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CatalogueRender);

INSTANTIATE_TEST_SUITE_P(Blocks, CatalogueRender, ::testing::ValuesIn(rendered_blocks()),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

using CatalogueValues = CatalogueRender;

TEST_F(CatalogueValues, AnotherProductNameChangesTheTitleCard) {
  auto plain = render(*blocks_, "title-card", nlohmann::json::object(), output("plain"));
  auto named = render(*blocks_, "title-card", {{"productName", "Brightwave Labs"}}, output("named"));
  ASSERT_EQ(plain.exit_code, 0) << plain.log;
  ASSERT_EQ(named.exit_code, 0) << named.log;
  // The name's region of the frame once it has settled.
  const std::string crop = "1400:240:200:360";
  EXPECT_GT(mean_difference(frame(plain.mp4, 3.0, 140, 24, "gray", crop), frame(named.mp4, 3.0, 140, 24, "gray", crop)),
            2.0);
}

TEST_F(CatalogueValues, TalkingHeadShowsItsClip) {
  // As the route that makes a clip composition does, the length becomes the
  // clip's; the clip lies inside the project folder the command line serves.
  const fs::path page = blocks_->page("talking-head-embed");
  std::string text = read_file(page);
  text.replace(text.find("data-duration=\"12\""), 18, "data-duration=\"2\"");
  write_file(page, text);
  fs::create_directories(blocks_->folder() / "assets");
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=640x480:d=3:r=10", "-c:v", "libx264",
               "-pix_fmt", "yuv420p", (blocks_->folder() / "assets" / "clip.mp4").string()};
  ASSERT_EQ(base::run_process(spec, std::chrono::seconds(60)).exit_code, 0);

  auto rendered = render(*blocks_, "talking-head-embed", {{"videoSrc", "assets/clip.mp4"}}, output("clip"));
  ASSERT_EQ(rendered.exit_code, 0) << rendered.log;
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
