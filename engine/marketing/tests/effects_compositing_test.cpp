// The effects pass over real masters: PIP clips read presenter segments made
// by ffmpeg from the shared talking-head folder, the pass runs the real
// ffmpeg (through a recording runner), and the tests read its graph and the
// composited file.
#include "marketing/effects_compositing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hashing.h"
#include "marketing/console.h"
#include "marketing/rendering/tests/media_fixtures.h"
#include "pellowin_core/runner.h"
#include "pipeline_store.h"

namespace marketing {
namespace {

using rendering::testing::container_seconds;
using rendering::testing::make_master;
using rendering::testing::MasterSpec;
using rendering::testing::probe;
using rendering::testing::ScopedOverlay;
using rendering::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

class EffectsCompositing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pipeline_test::data_root();
    static TempDir shared;
    segments_ = shared.path();
    for (const std::string scene : {"s1", "s2", "s3"})
      fs::create_directories(segments_ / scene), make_master(segments_ / scene / "segment.mp4", {.seconds = 2.0, .audio_codec = "aac", .size = "320x180"});
    music_ = make_master(segments_ / "bed.mkv", {.seconds = 5.0, .size = "32x18"});
  }

  void SetUp() override {
    fs::create_directories(work_);
    for (const std::string scene : {"s1", "s2", "s3"}) {
      fs::create_directories(work_ / scene);
      fs::copy_file(segments_ / scene / "segment.mp4", work_ / scene / "segment.mp4");
    }
    seams_.run = [this](const rendering::Argv& argv) {
      const bool pass = std::find(argv.begin(), argv.end(), "-filter_complex") != argv.end() &&
                        argv.back().find("effects_composited") != std::string::npos;
      if (pass) {
        passes_.push_back(argv);
        if (fail_passes_-- > 0) return 1;
      }
      return rendering::default_command_runner()(argv);
    };
    seams_.sleep = [this](double s) { waits_.push_back(s); };
  }

  // A PIP clip of scene `scene` whose card plays 1.9 s of the segment.
  static EffectClip pip(const std::string& id, const std::string& scene, double start, double pause = 0.0,
                        int z = 0) {
    EffectClip c;
    c.id = id;
    c.kind = "talking_head_pip";
    c.source_scene_id = scene;
    c.start = start;
    c.duration = 2.0;
    c.trim_out = 0.1;
    c.z_index = z;
    c.audio_pause_duration = pause;
    c.pip_background = "solid:#000000";
    return c;
  }

  fs::path base(int channels = 2) { return make_master(work_ / "base.master.mkv", {.seconds = 3.0, .channels = channels, .size = "320x180"}); }

  std::string composite(const fs::path& master, const std::vector<EffectClip>& clips,
                        const std::optional<fs::path>& music = std::nullopt) {
    ::testing::internal::CaptureStdout();
    try {
      _composite_effects_tracks(master, clips, work_, "320x180", std::nullopt, std::nullopt, false, true, {}, music,
                                -22, std::nullopt, seams_);
    } catch (...) {
      output_ = ::testing::internal::GetCapturedStdout();
      throw;
    }
    return output_ = ::testing::internal::GetCapturedStdout();
  }

  std::string graph() const {
    const auto& argv = passes_.back();
    return *(std::find(argv.begin(), argv.end(), "-filter_complex") + 1);
  }

  std::vector<std::string> inputs() const {
    std::vector<std::string> names;
    const auto& argv = passes_.back();
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "-i") names.push_back(fs::path(argv[i + 1]).filename().string());
    return names;
  }

  static inline fs::path segments_;
  static inline fs::path music_;
  TempDir dir_;
  fs::path work_ = dir_ / "proj" / "work";
  CompositeSeams seams_;
  std::vector<rendering::Argv> passes_;
  std::vector<double> waits_;
  int fail_passes_ = 0;
  std::string output_;
};

TEST_F(EffectsCompositing, LayersOrderWindowsAndThreeDuckedVoices) {
  const fs::path master = base();
  EffectClip gone = pip("gone", "s3", 0.0);
  gone.trim_in = 1.0;
  gone.trim_out = 1.0;
  composite(master, {pip("top", "s3", 0.0, 0.0, 1), pip("late", "s1", 1.0, 0.5), gone, pip("early", "s2", 0.2, 0.5)});

  EXPECT_THAT(inputs(), ::testing::ElementsAre("base.master.mkv", "effect_early_pip.mov", "effect_late_pip.mov",
                                               "effect_top_pip.mov", "segment.mp4", "segment.mp4", "segment.mp4"));
  const std::string g = graph();
  // early: the pause clamps the window at 0; late: 1.0 - 0.5.
  EXPECT_THAT(g, HasSubstr("[1:v]format=rgba[ov0];[basev][ov0]overlay=0:0:enable=gte(t\\,0.0)*lte(t\\,2.9)[v1]"));
  EXPECT_THAT(g, HasSubstr("[2:v]format=rgba,setpts=PTS+0.5/TB[ov1];[v1][ov1]overlay=0:0:enable=gte(t\\,0.5)*lte(t\\,3.4)[v2]"));
  EXPECT_THAT(g, HasSubstr("[v2][ov2]overlay=0:0:enable=gte(t\\,0.0)*lte(t\\,1.9)[vout]"));
  // Voices start at start + trim_in, padded by the pause.
  EXPECT_THAT(g, HasSubstr("[4:a]atrim=start=0.0:duration=1.9,asetpts=PTS-STARTPTS,apad=pad_dur=0.5,adelay=200|200[aov0]"));
  EXPECT_THAT(g, HasSubstr("adelay=1000|1000[aov1]"));
  EXPECT_THAT(g, HasSubstr("adelay=0|0[aov2]"));
  EXPECT_THAT(g, HasSubstr("[aov0][aov1][aov2]amix=inputs=3:duration=longest:normalize=0[pipvoice]"));
  EXPECT_THAT(g, HasSubstr("[basea][pipvoice_key]sidechaincompress=threshold=0.08:ratio=3:attack=80:release=650:makeup=1[ducked]"));
  EXPECT_THAT(g, HasSubstr("[0:v]tpad=stop_mode=clone:stop_duration=0.4"));
  EXPECT_THAT(output_, Not(HasSubstr("gone")));
  EXPECT_THAT(output_, HasSubstr("  effects: compositing 3 effect(s) in a single pass"));
  EXPECT_NEAR(container_seconds(master), 3.4, 0.1);
  EXPECT_EQ(probe(master, "a:0", "stream=codec_name,sample_rate"), "flac\n24000");
  EXPECT_EQ(probe(master, "v:0", "stream=pix_fmt"), "yuv444p");
}

TEST_F(EffectsCompositing, ExtensionIsFilledFromTheBedOrSilenceAndAMuteMasterTakesTheVoiceAlone) {
  struct Case {
    std::string name;
    int channels;
    std::optional<fs::path> music;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {"with bed", 2, music_,
       {"volume=0.0794,atrim=0:0.900000,asetpts=PTS-STARTPTS[bedext]", "[0:a][bedext]concat=n=2:v=0:a=1[basea]"},
       {"apad=pad_dur=0.9"}},
      {"without bed", 2, std::nullopt, {"[0:a]apad=pad_dur=0.900000[basea]"}, {"bedext"}},
      {"mute master", 0, music_, {}, {"sidechaincompress", "bedext", "basea"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path master = base(c.channels);
    composite(master, {pip("late", "s1", 2.0)}, c.music);
    for (const auto& text : c.present) EXPECT_THAT(graph(), HasSubstr(text));
    for (const auto& text : c.absent) EXPECT_THAT(graph(), Not(HasSubstr(text)));
    EXPECT_NEAR(container_seconds(master), 3.9, 0.1);
    if (c.channels == 0) {
      const auto& argv = passes_.back();
      const std::vector<std::string> voice_only{"-map", "[aov0]"};
      EXPECT_NE(std::search(argv.begin(), argv.end(), voice_only.begin(), voice_only.end()), argv.end());
    }
    const bool looped = std::find(passes_.back().begin(), passes_.back().end(), "-stream_loop") != passes_.back().end();
    EXPECT_EQ(looped, c.name == "with bed");
  }
}

TEST_F(EffectsCompositing, FailingClipsAreLeftOutAndReported) {
  const fs::path master = base();
  const std::string before = base::sha256_file(master);
  try {
    composite(master, {pip("c1", "s1", 0.0), pip("c2", "s2", 1.0), pip("c3", "nowhere", 0.5)});
    ADD_FAILURE() << "no error";
  } catch (const EffectsCompositingError& e) {
    ASSERT_EQ(e.failures().size(), 1u);
    EXPECT_EQ(e.failures()[0].first, "c3");
    EXPECT_THAT(e.failures()[0].second, HasSubstr("Talking head segment not found for PIP effect: "));
    EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("1 effect clip(s) failed to composite: c3: Talking"));
  }
  EXPECT_THAT(output_, HasSubstr("  effects: clip c3 (talking_head_pip) failed: Talking head segment not found"));
  EXPECT_EQ(inputs().size(), 5u);  // base, two cards, two voices
  EXPECT_NE(base::sha256_file(master), before);

  const std::string composited = base::sha256_file(master);
  const auto passes = passes_.size();
  try {
    composite(master, {pip("c4", "nowhere", 0.0), pip("../c5", "s1", 0.0)});
    ADD_FAILURE() << "no error";
  } catch (const EffectsCompositingError& e) {
    ASSERT_EQ(e.failures().size(), 2u);
    EXPECT_EQ(e.failures()[1], (std::pair<std::string, std::string>("../c5", "not a usable file name: ../c5")));
  }
  EXPECT_EQ(passes_.size(), passes);
  EXPECT_EQ(base::sha256_file(master), composited);
}

TEST_F(EffectsCompositing, PassIsRetriedAfterThreeAndSixSeconds) {
  const fs::path master = base();
  fail_passes_ = 2;
  composite(master, {pip("c1", "s1", 0.0)});
  EXPECT_EQ(passes_.size(), 3u);
  EXPECT_EQ(waits_, (std::vector<double>{3.0, 6.0}));
  EXPECT_THAT(output_, HasSubstr("  effects: compositing pass failed (attempt 1/3, exit 1) -- retrying"));
  EXPECT_THAT(output_, HasSubstr("  effects: compositing pass failed (attempt 2/3, exit 1) -- retrying"));

  const std::string before = base::sha256_file(master);
  fail_passes_ = 3;
  EXPECT_THROW(composite(master, {pip("c1", "s1", 0.0)}), pellowin_core::PellowinCommandError);
  EXPECT_EQ(base::sha256_file(master), before);
}

}  // namespace
}  // namespace marketing
