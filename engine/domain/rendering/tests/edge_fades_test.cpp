/*
 * Checks how edge fades divide a timeline and what the rendered file looks like afterwards. The
 * table test calls _fade_pieces alone and compares the pieces it returns. The other tests generate
 * short masters, run _apply_edge_fades with a real ffmpeg and probe the result for length, frames,
 * brightness and codecs. The failure test puts an earlier file at the destination first, to show
 * that neither it nor the source changes when a run throws.
 */
#include "domain/rendering/edge_fades.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/media_probe.h"
#include "media_fixtures.h"

namespace domain::rendering {
namespace {

using domain::timeline::EdgeWindow;
using testing::TempDir;
namespace fs = std::filesystem;

// Footage without a fade; direction and transition must be empty, as the table test compares them
// for these pieces too.
FadePiece plain(double s, double e) { return {s, e, false, "", ""}; }
FadePiece window(double s, double e, const char* dir, const char* name) { return {s, e, true, dir, name}; }

// In each case the expected pieces join end to end from 0 to total, so no footage is lost or used
// twice.
struct PiecesCase {
  const char* name;
  std::vector<EdgeWindow> windows;
  double total;
  std::vector<FadePiece> expected;
};

// A window reads start, direction, length, transition: {3.6, "out", 0.4} covers 3.6 to 4.0. A
// start below zero is moved to zero before the length is added, so -0.2 with 0.4 gives 0 to 0.4,
// not 0 to 0.2. Where windows overlap, the earlier one keeps the footage: 0.1 to 0.5 after 0 to
// 0.4 leaves 0.4 to 0.5, and 0.2 to 0.7 after 0 to 1.0 leaves nothing.
TEST(FadePieces, CutTheTimelineInTimeOrder) {
  const PiecesCase cases[] = {
      {"fade in at the start", {{0, "in", 0.5, "fade"}}, 10, {window(0, 0.5, "in", "fade"), plain(0.5, 10)}},
      {"both edges, listed out of order",
       {{9.6, "out", 0.4, "wipeleft"}, {0, "in", 0.4, "dissolve"}},
       10,
       {window(0, 0.4, "in", "dissolve"), plain(0.4, 9.6), window(9.6, 10, "out", "wipeleft")}},
      {"gap windows in the middle",
       {{3.6, "out", 0.4, "fade"}, {5, "in", 0.4, "fade"}},
       8,
       {plain(0, 3.6), window(3.6, 4, "out", "fade"), plain(4, 5), window(5, 5.4, "in", "fade"), plain(5.4, 8)}},
      {"past the end is cut", {{9.8, "out", 1.0, "fade"}}, 10, {plain(0, 9.8), window(9.8, 10, "out", "fade")}},
      {"after the end is dropped", {{10, "out", 0.4, "fade"}, {12, "in", 1, "fade"}}, 10, {plain(0, 10)}},
      {"before zero starts at zero", {{-0.2, "in", 0.4, "fade"}}, 2, {window(0, 0.4, "in", "fade"), plain(0.4, 2)}},
      {"overlapping in and out share the footage",
       {{0, "in", 0.4, "fade"}, {0.1, "out", 0.4, "fade"}},
       0.5,
       {window(0, 0.4, "in", "fade"), window(0.4, 0.5, "out", "fade")}},
      {"a window inside the previous one is dropped",
       {{0, "in", 1.0, "fade"}, {0.2, "out", 0.5, "fade"}},
       3,
       {window(0, 1.0, "in", "fade"), plain(1.0, 3)}},
      {"zero length", {{1, "in", 0, "fade"}}, 3, {plain(0, 3)}},
  };
  for (const auto& c : cases) {
    const auto got = _fade_pieces(c.windows, c.total);
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // Ends are sums such as 9.6 + 0.4, so they are compared with a tiny tolerance instead of
      // exactly.
      EXPECT_NEAR(got[i].start, c.expected[i].start, 1e-9) << c.name << " #" << i;
      EXPECT_NEAR(got[i].end, c.expected[i].end, 1e-9) << c.name << " #" << i;
      EXPECT_EQ(got[i].is_window, c.expected[i].is_window) << c.name << " #" << i;
      EXPECT_EQ(got[i].direction, c.expected[i].direction) << c.name << " #" << i;
      EXPECT_EQ(got[i].transition, c.expected[i].transition) << c.name << " #" << i;
    }
  }
}

// Asks for the container's duration, not a stream's. If the probe gives no number, stod throws and
// the test fails.
double seconds_of(const fs::path& path) { return std::stod(testing::probe(path, "", "format=duration")); }

// The length of one frame at 30 frames a second, used as the drift allowed in the duration.
constexpr double kFrame = 1.0 / 30.0;

TEST(EdgeFades, FadesFromAndToBlackKeepingTheLength) {
  TempDir dir;
  const fs::path source = testing::make_master(dir / "assembled.master.mkv", {.seconds = 10.0});
  const fs::path dest = _apply_edge_fades(source, dir / "faded.master.mkv",
                                          {{9.5, "out", 0.5, "slideleft"}, {0, "in", 0.5, "wipeleft"}});
  EXPECT_NEAR(seconds_of(dest), seconds_of(source), kFrame + 0.001);
  // Stricter than the duration check: cutting and joining the pieces may not add or drop a single
  // frame.
  EXPECT_EQ(testing::video_frames(dest), testing::video_frames(source));
  EXPECT_LT(testing::mean_luma_at(dest, 0), 20);
  EXPECT_GT(testing::mean_luma_at(dest, 5), 40);
  // The closing fade runs from 9.5 to 10, so at 9.95 it is 90 per cent through: nearly black, but
  // not necessarily fully. Second 5 lies outside both windows and has to stay bright.
  EXPECT_LT(testing::mean_luma_at(dest, 9.95), 20);
  EXPECT_EQ(testing::probe(dest, "a:0", "stream=codec_name,sample_rate"), "flac\n24000");
  EXPECT_EQ(testing::probe(dest, "v:0", "stream=codec_name"), "h264");
}

TEST(EdgeFades, AudioLayoutsAndOverlaps) {
  struct Case {
    const char* name;
    testing::MasterSpec spec;
    std::vector<EdgeWindow> windows;
    const char* audio;  // codec, rate and channels of the result, "" for none
  };
  // Zero channels means a master without an audio track, and the result may not gain one. In the
  // mono case the window would end at 1.6 and is cut at 1.5. The last case has no plain footage at
  // all, as its two windows share the whole half second.
  const Case cases[] = {
      {"no audio", {.seconds = 1.5, .channels = 0}, {{0, "in", 0.3, "fade"}, {1.2, "out", 0.3, "fade"}}, ""},
      {"mono", {.seconds = 1.5, .channels = 1, .sample_rate = 48000}, {{1.0, "out", 0.6, "dissolve"}},
       "flac\n48000\n1"},
      {"overlapping in and out on a short master", {.seconds = 0.5},
       {{0, "in", 0.4, "fade"}, {0.1, "out", 0.4, "fade"}}, "flac\n24000\n2"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path source = testing::make_master(dir / "src.mkv", c.spec);
    const fs::path dest = _apply_edge_fades(source, dir / "faded.mkv", c.windows);
    EXPECT_EQ(testing::probe(dest, "a:0", "stream=codec_name,sample_rate,channels"), c.audio) << c.name;
    EXPECT_EQ(testing::video_frames(dest), testing::video_frames(source)) << c.name;
    EXPECT_NEAR(seconds_of(dest), seconds_of(source), kFrame + 0.001) << c.name;
  }
}

TEST(EdgeFades, FailuresLeaveSourceAndDestAlone) {
  TempDir dir;
  const fs::path source = testing::make_master(dir / "src.mkv", {.seconds = 1.0});
  const std::string before = testing::video_packets_md5(source);
  const fs::path dest = dir / "faded.mkv";
  std::ofstream(dest) << "earlier";

  try {
    // The name carries filter graph syntax and must be refused as an unknown transition, not
    // pasted into the graph.
    _apply_edge_fades(source, dest, {{0, "in", 0.3, "fade:[0:v]"}});
    FAIL();
  } catch (const FilterValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown transition: 'fade:[0:v]'");
  }
  std::ofstream(dir / "junk.mkv") << "not media";
  EXPECT_THROW(_apply_edge_fades(dir / "junk.mkv", dest, {{0, "in", 0.3, "fade"}}), MediaProbeError);
  // The source shorter than its probe claims cannot fail, so make ffmpeg fail on a
  // destination folder that does not exist.
  try {
    _apply_edge_fades(source, dir / "no" / "such" / "faded.mkv", {{0, "in", 0.3, "fade"}});
    FAIL();
  } catch (const CommandFailed& e) {
    // Tests only the beginning of the message, as the exit code after it is up to ffmpeg.
    EXPECT_EQ(std::string(e.what()).rfind("ffmpeg edge fade failed (exit ", 0), 0u) << e.what();
  }
  EXPECT_EQ(base::read_text(dest).value_or(""), "earlier");
  EXPECT_EQ(testing::video_packets_md5(source), before);
  // Just src.mkv, faded.mkv and junk.mkv: the failed runs left no temporary file in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);

  // Without windows the pass is a stream copy.
  _apply_edge_fades(source, dest, {});
  // Encoding again would change the packets, so an equal hash shows that the video was copied. It
  // also shows that the earlier text at dest was replaced.
  EXPECT_EQ(testing::video_packets_md5(dest), before);
}

}  // namespace
}  // namespace domain::rendering
