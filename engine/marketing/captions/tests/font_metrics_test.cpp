#include "marketing/captions/font_metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "domain/rendering/tests/media_fixtures.h"

namespace marketing::captions {
namespace {

namespace fs = std::filesystem;
using domain::rendering::testing::TempDir;

// The Inter font, as fontconfig finds it; empty when it is not installed.
std::string inter_file() {
  FontMetrics probe;
  const auto file = probe.resolve_font_file("Inter", true);
  return file && file->find("Inter") != std::string::npos ? *file : std::string();
}

#define REQUIRE_INTER()                                                          \
  if (inter_file().empty()) GTEST_SKIP() << "the Inter font (fonts-inter) is not installed"

// An ffmpeg that notes each run in `log` before doing the work.
fs::path counting_ffmpeg(const TempDir& dir, const fs::path& log) {
  const fs::path script = dir / "ffmpeg";
  base::atomic_write(script, "#!/bin/sh\necho run >> '" + log.string() + "'\nexec ffmpeg \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

int lines_of(const fs::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

LineGeometry hd_bottom() { return LineGeometry{"Inter", 54, 1920, 1080, 2, 237, true, std::string("bottom")}; }

TEST(FontMetrics, PlacesWordsOfAMeasuredLineCentredOnTheFrame) {
  REQUIRE_INTER();
  FontMetrics metrics;
  const auto places = metrics.word_overlay_positions({"Ship", "it.", "Now"}, hd_bottom());
  ASSERT_TRUE(places.has_value());
  ASSERT_EQ(places->widths.size(), 3u);
  for (double w : places->widths) EXPECT_GT(w, 20.0);
  // "Ship" is wider than "it." at any size of any sane font.
  EXPECT_GT(places->widths[0], places->widths[1]);
  EXPECT_LT(places->x_centres[0], places->x_centres[1]);
  EXPECT_LT(places->x_centres[1], places->x_centres[2]);
  const double left = places->x_centres[0] - places->widths[0] / 2;
  const double right = places->x_centres[2] + places->widths[2] / 2;
  EXPECT_NEAR((left + right) / 2, 960.0, 1e-6);
  // Bottom-aligned: the line's bottom edge sits on the margin.
  EXPECT_NEAR(places->bottom_y, 1080.0 - 237.0, 1e-6);
  const double line_height = places->bottom_y - places->top_y;
  EXPECT_GT(line_height, 54.0 * 0.9);
  EXPECT_LT(line_height, 54.0 * 1.8);
}

TEST(FontMetrics, CalibrationMeasuresWhatLibassDraws) {
  REQUIRE_INTER();
  FontMetrics metrics;
  const auto measured = metrics.measure_libass_rendered_width("Inter", 54, true, "The quick brown fox jumps");
  ASSERT_TRUE(measured.has_value());
  // A bold 54 px line of 25 characters is several hundred pixels wide.
  EXPECT_GT(*measured, 400.0);
  EXPECT_LT(*measured, 1200.0);
  const double k = metrics.libass_glyph_scale("Inter", 54, true);
  EXPECT_NE(k, 1.0);
  EXPECT_NEAR(k, 1.0, 0.25);
  // A longer text draws wider: the measure is of the text, not the frame.
  EXPECT_GT(*metrics.measure_libass_rendered_width("Inter", 54, true, "The quick brown fox jumps over"), *measured);
}

TEST(FontMetrics, CalibratesOncePerFontSizeAndWeight) {
  REQUIRE_INTER();
  TempDir dir;
  const fs::path log = dir / "runs.log";
  FontMetrics metrics(FontTools{"fc-match", counting_ffmpeg(dir, log).string()});
  metrics.libass_glyph_scale("Inter", 54, true);
  metrics.libass_glyph_scale("Inter", 54, true);
  EXPECT_EQ(lines_of(log), 1);
  for (int i = 0; i < 3; ++i) metrics.word_overlay_positions({"a", "b"}, hd_bottom());
  EXPECT_EQ(lines_of(log), 1);
  metrics.libass_glyph_scale("Inter", 30, true);
  metrics.libass_glyph_scale("Inter", 54, false);
  EXPECT_EQ(lines_of(log), 3);
}

TEST(FontMetrics, MissingToolsNeverFailTheMeasurements) {
  // No font finder: no font, no places, factor 1.0.
  FontMetrics no_finder(FontTools{"/nonexistent/fc-match", "ffmpeg"});
  EXPECT_EQ(no_finder.resolve_font_file("Inter", true), std::nullopt);
  EXPECT_FALSE(no_finder.load_font("Inter", 54, true));
  EXPECT_EQ(no_finder.word_overlay_positions({"a"}, hd_bottom()), std::nullopt);
  EXPECT_EQ(no_finder.libass_glyph_scale("Inter", 54, true), 1.0);

  REQUIRE_INTER();
  // A font but an ffmpeg that fails: places are still given, uncorrected.
  FontMetrics failing(FontTools{"fc-match", "false"});
  EXPECT_EQ(failing.measure_libass_rendered_width("Inter", 54, true, "abc"), std::nullopt);
  EXPECT_EQ(failing.libass_glyph_scale("Inter", 54, true), 1.0);
  EXPECT_TRUE(failing.word_overlay_positions({"a"}, hd_bottom()).has_value());
  // A font that cannot be opened at no size at all.
  EXPECT_FALSE(failing.load_font("Inter", 0, true));
}

TEST(FontMetrics, LineGeometry) {
  EXPECT_DOUBLE_EQ(_line_height(40.0, 10.0, 1.1), 55.0);
  struct Case {
    Position position;
    int alignment;
    int margin;
    double centre;
  };
  const Case cases[] = {
      {0.3, 8, 300, 325.0},  {0.7, 2, 300, 675.0},  {std::string("top"), 8, 80, 105.0},
      {std::string("bottom"), 2, 220, 755.0},       {std::string("center"), 5, 0, 500.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(_line_vertical_center(c.position, c.alignment, c.margin, 1000, 50.0), c.centre) << c.alignment;
  }
  EXPECT_EQ(_word_x_centers({100.0, 50.0}, 10.0, 1000), (std::vector<double>{470.0, 555.0}));
  EXPECT_EQ(_word_x_centers({}, 10.0, 1000), std::vector<double>{});
}

TEST(FontMetrics, FilterArgumentEscapesBothLevels) {
  EXPECT_EQ(_ass_filter("calib.ass"), "ass=calib.ass");
  EXPECT_EQ(_ass_filter("a:b"), "ass=a\\\\:b");
  EXPECT_EQ(_ass_filter("it's,[x];y"), "ass=it\\\\\\'s\\,\\[x\\]\\;y");
}

}  // namespace
}  // namespace marketing::captions
