/*
 * Runs the real mastering on short generated clips and probes what comes out, for both results:
 * audio encoded anew, or the source copied with its codec kept. Either way the checksum of the
 * video packets must equal the source's, which shows that the picture was not encoded again.
 */
#include "marketing/rendering/final_mastering.h"

#include <gtest/gtest.h>

#include "media_fixtures.h"

namespace marketing::rendering {
namespace {

using server::music_mastering::ResolvedMasteringSettings;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(FinalMastering, MastersToFlacAt24kAndCopiesTheVideo) {
  TempDir dir;
  const fs::path source = testing::make_master(
      dir / "src.mp4", {.seconds = 1.5, .channels = 2, .sample_rate = 48000, .audio_codec = "aac"});
  const fs::path dest = dir / "mastered.master.mkv";
  EXPECT_TRUE(_apply_final_mastering(source, dest, {-14.0, -1.0, 8.0, 1.15}));
  // The clip goes in as aac at 48000 Hz, so flac at 24000 shows that the ffmpeg branch ran.
  EXPECT_EQ(testing::probe(dest, "a:0", "stream=codec_name,sample_rate,channels"), "flac\n24000\n2");
  EXPECT_EQ(testing::video_packets_md5(dest), testing::video_packets_md5(source));
}

TEST(FinalMastering, FallsBackToAStreamCopyReportedAsNotMastered) {
  struct Case {
    const char* name;
    testing::MasterSpec spec;
    ResolvedMasteringSettings settings;
    const char* audio_codec;
  };
  // The first case leaves at the audio probe; the second reaches ffmpeg with a target of -200.0
  // and must come back through the fallback copy, still aac.
  const Case cases[] = {
      {"no audio", {.seconds = 1.0, .channels = 0}, {}, ""},
      {"impossible loudness", {.seconds = 1.0, .channels = 2, .sample_rate = 48000, .audio_codec = "aac"},
       {-200.0, -1.0, 8.0, 1.15}, "aac"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path source = testing::make_master(dir / "src.mkv", c.spec);
    const fs::path dest = dir / "mastered.master.mkv";
    EXPECT_FALSE(_apply_final_mastering(source, dest, c.settings)) << c.name;
    EXPECT_EQ(testing::probe(dest, "a:0", "stream=codec_name"), c.audio_codec) << c.name;
    EXPECT_EQ(testing::video_packets_md5(dest), testing::video_packets_md5(source)) << c.name;
  }
}

}  // namespace
}  // namespace marketing::rendering
