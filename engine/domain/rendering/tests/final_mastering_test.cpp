#include "domain/rendering/final_mastering.h"

#include <gtest/gtest.h>

#include "media_fixtures.h"

namespace domain::rendering {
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
  EXPECT_EQ(testing::probe(dest, "a:0", "stream=codec_name,sample_rate,channels"), "flac\n24000\n2");
  EXPECT_EQ(testing::video_packets_md5(dest), testing::video_packets_md5(source));
}

TEST(FinalMastering, TransientsStayUnderEachTargetsTruePeakCeiling) {
  TempDir dir;
  // A quiet hum struck every half second by a 4 ms burst near full scale.
  const fs::path source = dir / "struck.master.mkv";
  testing::must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=5", "-f",
                     "lavfi", "-i",
                     "aevalsrc='0.05*sin(2*PI*220*t)+if(lt(mod(t,0.5),0.004),0.95*sin(2*PI*3000*t),0)':s=48000:d=5",
                     "-ac", "2", "-c:a", "flac", "-c:v", "libx264", "-preset", "ultrafast", "-shortest",
                     source.string()});
  for (const auto& [name, target] : server::music_mastering::DELIVERY_LOUDNESS_TARGETS()) {
    const fs::path dest = dir / (name + ".master.mkv");
    ASSERT_TRUE(_apply_final_mastering(source, dest, {target.loudness_i, target.true_peak, target.lra, 1.15})) << name;
    const auto delivered = server::music_mastering::measure_loudness(dest);
    ASSERT_TRUE(delivered.integrated && delivered.true_peak) << name;
    EXPECT_LE(*delivered.true_peak, target.true_peak) << name;
    EXPECT_NEAR(*delivered.integrated, target.loudness_i, 0.5) << name;
    EXPECT_EQ(testing::probe(dest, "a:0", "stream=codec_name,sample_rate"), "flac\n24000") << name;
    EXPECT_EQ(testing::video_packets_md5(dest), testing::video_packets_md5(source)) << name;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().front() == '.') left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(FinalMastering, FallsBackToAStreamCopyReportedAsNotMastered) {
  struct Case {
    const char* name;
    testing::MasterSpec spec;
    ResolvedMasteringSettings settings;
    const char* audio_codec;
  };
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
}  // namespace domain::rendering
