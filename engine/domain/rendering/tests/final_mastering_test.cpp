/*
 * Runs the mastering step on generated media and measures the file it delivers. A mastered file
 * must carry FLAC sound at the mastering rate, meet its loudness target within half a unit, stay
 * under the true peak ceiling and hold the same video packets as its source. The hard input is a
 * quiet hum with short loud bursts, which forces a correction after the first pass. One test
 * routes ffmpeg through a logging script to see how many runs are made and what they do. The last
 * covers sources that cannot be mastered, where the destination is still written but the call
 * returns false.
 */
#include "domain/rendering/final_mastering.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/media_tools.h"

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
  // The source is AAC at 48000 Hz, so both the codec and the rate have to change while the two
  // channels stay.
  EXPECT_EQ(testing::probe(dest, "a:0", "stream=codec_name,sample_rate,channels"), "flac\n24000\n2");
  // Equal digests of the video packets show that the picture was copied and not encoded again.
  EXPECT_EQ(testing::video_packets_md5(dest), testing::video_packets_md5(source));
}

// A quiet hum struck every half second by a 4 ms burst near full scale, at
// `out`: its peaks stand far above its loudness, so no target is reached in
// one pass.
fs::path struck(const fs::path& out, bool picture) {
  // With a picture, the test pattern is the first input and the sound the second; without one, the
  // sound is the sole input and is written as plain PCM.
  std::vector<std::string> argv = {"ffmpeg", "-y", "-loglevel", "error"};
  if (picture) argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=5"});
  // In the first 4 ms of each half second a 3000 Hz tone of 0.95 joins the 0.05 hum, so the sum
  // stays within 1.0. Five seconds give ten bursts. The inner single quotes keep ffmpeg from
  // reading the commas of the expression as filter separators.
  argv.insert(argv.end(), {"-f", "lavfi", "-i",
                           "aevalsrc='0.05*sin(2*PI*220*t)+if(lt(mod(t,0.5),0.004),0.95*sin(2*PI*3000*t),0)':s=48000:d=5",
                           "-ac", "2", "-c:a", picture ? "flac" : "pcm_s16le"});
  if (picture) argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-shortest"});
  argv.push_back(out.string());
  testing::must_run(argv);
  return out;
}

TEST(FinalMastering, TransientsStayUnderEachTargetsTruePeakCeiling) {
  TempDir dir;
  const fs::path source = struck(dir / "struck.master.mkv", true);
  // Taken once from the source, as each target below must deliver this same picture.
  const std::string picture = testing::video_packets_md5(source);
  for (const auto& [name, target] : server::music_mastering::DELIVERY_LOUDNESS_TARGETS()) {
    const fs::path dest = dir / (name + ".master.mkv");
    // Fatal on failure, since the checks below read the destination file.
    ASSERT_TRUE(_apply_final_mastering(source, dest, {target.loudness_i, target.true_peak, target.lra, 1.15})) << name;
    const auto delivered = server::music_mastering::measure_loudness(dest);
    // Both values are optional, so they must be present before they are dereferenced.
    ASSERT_TRUE(delivered.integrated && delivered.true_peak) << name;
    // The ceiling has no tolerance, while the loudness below may miss its target by up to 0.5
    // either way.
    EXPECT_LE(*delivered.true_peak, target.true_peak) << name;
    EXPECT_NEAR(*delivered.integrated, target.loudness_i, 0.5) << name;
    EXPECT_EQ(testing::probe(dest, "a:0", "stream=codec_name,sample_rate"), "flac\n24000") << name;
    EXPECT_EQ(testing::video_packets_md5(dest), picture) << name;
  }
  // After all targets are done, no file whose name starts with a dot may remain beside the
  // results. Comparing name lists, not a count, makes a failure print the leftovers.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().front() == '.') left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A master measures each file as it writes it: no run of ffmpeg only reads a
// written file back, and no correction is rendered twice. (On a busy machine
// every start of ffmpeg costs more than the seconds of sound it masters.)
TEST(FinalMastering, EachPassIsMeasuredAsItIsWritten) {
  TempDir dir;
  const fs::path log = dir / "calls.log";
  // The script appends its arguments as one line to the log, then replaces itself with the real
  // ffmpeg. The real program's path is written into it now, before the overlay below points the
  // tool at this script; looked up later, it could lead the script back to itself.
  testing::write_script(dir / "bin", "ffmpeg",
                        "echo \"$*\" >> '" + log.string() + "'\nexec '" +
                            base::media_tool_program("ffmpeg") + "' \"$@\"\n");
  const server::music_mastering::LoudnessTarget social = server::music_mastering::DELIVERY_LOUDNESS_TARGETS().at("social");
  // Lets two mastering functions with different signatures go through the same checks; `picture`
  // picks both the kind of source and the file names.
  struct Case {
    std::string name;
    std::function<bool(const fs::path& source, const fs::path& dest)> master;
    bool picture;
    int sample_rate;
  };
  const std::vector<Case> cases = {
      {"final mastering",
       [&](const fs::path& source, const fs::path& dest) {
         return _apply_final_mastering(source, dest, {social.loudness_i, social.true_peak, social.lra, 1.15});
       },
       true, FINAL_MASTERING_SAMPLE_RATE},
      {"music master",
       [](const fs::path& source, const fs::path& dest) {
         return server::music_mastering::_master_audio(source, dest, {{"target", "social"}}).mastered;
       },
       false, server::music_mastering::MASTER_SAMPLE_RATE},
  };
  for (const auto& c : cases) {
    // Made before the overlay and before the log is cleared, so the runs that build the source are
    // not counted.
    const fs::path source = struck(dir / (c.picture ? "struck.mkv" : "struck.wav"), c.picture);
    const fs::path dest = dir / (c.picture ? "mastered.master.mkv" : "mastered.wav");
    fs::remove(log);
    {
      // Covers the mastering call alone. The measuring and probing further down run outside this
      // block and leave the log as it is.
      testing::ScopedOverlay tool("HYPERFRAMES_FFMPEG_PATH", (dir / "bin" / "ffmpeg").string());
      ASSERT_TRUE(c.master(source, dest)) << c.name;
    }
    const auto calls = testing::lines_of(testing::read_file(log));
    // With a single run, the checks for measuring runs and repeats would pass without testing a
    // correction.
    ASSERT_GE(calls.size(), 2u) << c.name << ": the struck sound needs a correction";
    std::set<std::string> distinct;
    for (const auto& call : calls) {
      // ffmpeg's null output throws the result away, so a call using it would have run for its
      // measurements alone.
      EXPECT_EQ(call.find("-f null"), std::string::npos) << c.name << ": a run only measured: " << call;
      // Insertion fails when the same argument line was already seen, meaning the same render ran
      // twice.
      EXPECT_TRUE(distinct.insert(call).second) << c.name << ": rendered twice: " << call;
    }
    // What the runs measured is what the delivered file holds.
    const auto delivered = server::music_mastering::measure_loudness(dest);
    ASSERT_TRUE(delivered.integrated && delivered.true_peak) << c.name;
    EXPECT_LE(*delivered.true_peak, social.true_peak) << c.name;
    EXPECT_NEAR(*delivered.integrated, social.loudness_i, 0.5) << c.name;
    EXPECT_EQ(testing::probe(dest, "a:0", "stream=sample_rate"), std::to_string(c.sample_rate)) << c.name;
  }
}

TEST(FinalMastering, FallsBackToAStreamCopyReportedAsNotMastered) {
  // `audio_codec` is the codec expected in the destination; it is empty where the source has no
  // audio stream for the probe to report.
  struct Case {
    const char* name;
    testing::MasterSpec spec;
    ResolvedMasteringSettings settings;
    const char* audio_codec;
  };
  // The second case has sound but asks for a loudness of -200, which cannot be reached. Its codec
  // must still be aac: flac would mean that a failed master had been delivered.
  const Case cases[] = {
      {"no audio", {.seconds = 1.0, .channels = 0}, {}, ""},
      {"impossible loudness", {.seconds = 1.0, .channels = 2, .sample_rate = 48000, .audio_codec = "aac"},
       {-200.0, -1.0, 8.0, 1.15}, "aac"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path source = testing::make_master(dir / "src.mkv", c.spec);
    const fs::path dest = dir / "mastered.master.mkv";
    // False means not mastered, not that nothing was written; the next two checks read the
    // destination.
    EXPECT_FALSE(_apply_final_mastering(source, dest, c.settings)) << c.name;
    EXPECT_EQ(testing::probe(dest, "a:0", "stream=codec_name"), c.audio_codec) << c.name;
    EXPECT_EQ(testing::video_packets_md5(dest), testing::video_packets_md5(source)) << c.name;
  }
}

}  // namespace
}  // namespace domain::rendering
