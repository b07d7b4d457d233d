// The melody guide against libsndfile's reading of the file it writes.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/music/melody_guide.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace guide = server::music::melody_guide;

struct Wav {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<int16_t> samples;
};

Wav read_wav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path;
  Wav w{info.samplerate, info.channels, info.format, std::vector<int16_t>(static_cast<size_t>(info.frames))};
  if (f) {
    sf_read_short(f, w.samples.data(), info.frames);
    sf_close(f);
  }
  return w;
}

int peak(const Wav& w) {
  int p = 0;
  for (auto s : w.samples) p = std::max(p, std::abs(static_cast<int>(s)));
  return p;
}

TEST(MelodyGuide, NothingForNoNotesOrNoDuration) {
  e2e::TempDir dir;
  const json one = json::array({{{"pitch", 69}, {"start", 0}, {"duration", 1}}});
  EXPECT_FALSE(guide::synthesize_guide_track(json::array(), 1.0, dir.path() / "a.wav"));
  EXPECT_FALSE(guide::synthesize_guide_track(one, 0.0, dir.path() / "b.wav"));
  EXPECT_FALSE(guide::synthesize_guide_track(one, -1.0, dir.path() / "c.wav"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MelodyGuide, OneWholeFileNoteIsA440HzToneAtNinetyPercentPeak) {
  e2e::TempDir dir;
  const fs::path out = dir.path() / "sub" / "guide.wav";
  ASSERT_EQ(guide::synthesize_guide_track(json::array({{{"pitch", 69}, {"start", 0}, {"duration", 1.0}}}), 1.0, out),
            out);
  Wav w = read_wav(out);
  EXPECT_EQ(w.rate, 32000);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(w.samples.size(), 32000u);
  EXPECT_EQ(peak(w), 29490);
  EXPECT_EQ(w.samples.front(), 0);  // the attack starts from exactly 0
  EXPECT_EQ(w.samples.back(), 0);   // and the release ends at exactly 0
  // 440 Hz: 440 rising zero crossings in the steady middle second, give or take the edges.
  int crossings = 0;
  for (size_t i = 1; i < w.samples.size(); ++i)
    if (w.samples[i - 1] < 0 && w.samples[i] >= 0) ++crossings;
  EXPECT_NEAR(crossings, 440, 2);
}

TEST(MelodyGuide, OverlappingNotesSumBeforeThePeakScaling) {
  e2e::TempDir dir;
  // Alone, the quiet note would reach the full 29490; summed with a louder
  // note at the same time, the sum is scaled, so the quiet note's own span
  // (after the loud one ends) stays well below it.
  const json notes = json::array({{{"pitch", 60}, {"start", 0.0}, {"duration", 1.0}, {"velocity", 40}},
                                  {{"pitch", 67}, {"start", 0.0}, {"duration", 0.5}, {"velocity", 127}}});
  const fs::path out = dir.path() / "two.wav";
  ASSERT_TRUE(guide::synthesize_guide_track(notes, 1.0, out));
  Wav w = read_wav(out);
  EXPECT_EQ(peak(w), 29490);
  int quiet_part = 0;
  for (size_t i = 20000; i < 28000; ++i) quiet_part = std::max(quiet_part, std::abs(static_cast<int>(w.samples[i])));
  EXPECT_GT(quiet_part, 1000);
  EXPECT_LT(quiet_part, 29490 * 0.6);

  // A note past the end, a note without pitch and a zero-length note add nothing.
  const json ignored = json::array({{{"pitch", 60}, {"start", 0.0}, {"duration", 0.25}},
                                    {{"pitch", 72}, {"start", 5.0}, {"duration", 1.0}},
                                    {{"start", 0.0}, {"duration", 1.0}},
                                    {{"pitch", 50}, {"start", 0.5}, {"duration", 0.0}}});
  ASSERT_TRUE(guide::synthesize_guide_track(ignored, 1.0, out, 8000));
  Wav only = read_wav(out);
  ASSERT_EQ(only.samples.size(), 8000u);
  for (size_t i = 2000; i < only.samples.size(); ++i) ASSERT_EQ(only.samples[i], 0) << i;
}

}  // namespace
