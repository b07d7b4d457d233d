// One assembly of really rendered segments: the scene renderers through the
// Remotion stand-in (title card, screen with a screenshot, stat card, blank,
// outro) and a talking head from the avatar-engine stand-in through the
// Pellowin client, assembled as the pipeline does into assembled.master.mkv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <regex>

#include <nlohmann/json.hpp>

#include "marketing/assembly.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "marketing/scene_renderers.h"
#include "peer_standin.h"
#include "pipeline_store.h"
#include "server/connections/pellowin_client.h"
#include "server/connections/registry.h"

namespace marketing {
namespace {

namespace pc = server::connections::pellowin_client;
using domain::rendering::testing::colour_at;
using domain::rendering::testing::container_seconds;
using domain::rendering::testing::mean_luma_at;
using domain::rendering::testing::mean_volume_db;
using domain::rendering::testing::must_run;
using domain::rendering::testing::probe;
using domain::rendering::testing::ScopedOverlay;
using domain::rendering::testing::TempDir;



class AssemblyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline_test::data_root();
    work_ = dir_ / "project" / "work";
    fs::create_directories(work_);
  }

  fs::path image(const std::string& name, const std::string& source) {
    const fs::path out = dir_ / "assets" / name;
    fs::create_directories(out.parent_path());
    must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", source, "-frames:v", "1", out.string()});
    return out;
  }

  // The talking head "host": speech and lip-sync from the avatar engine.
  fs::path talking_head() {
    e2e::PeerStandinOptions options;
    options.role = "avatar";
    e2e::PeerStandin peer(options);
    server::connections::set_base_url(pc::CONNECTION_ID, peer.url());
    const fs::path folder = work_ / "host";
    fs::create_directories(folder);
    const fs::path face = image("face.png", "color=c=red:s=640x360");
    pc::SpeechJob job{.text = "Welcome to the launch. Everything you need is ready.",
                      .output_path = (folder / "speech.wav").string(),
                      .voice_id = "espeak-en"};
    const auto spoken = pc::synthesize_single(job, {.model = "espeak", .device = "cpu"});
    EXPECT_TRUE(spoken.has_value());
    pc::LipsyncRequest sync{.mode = "image",
                            .audio_path = job.output_path,
                            .output_path = (folder / "segment.mp4").string(),
                            .image_path = face.string()};
    EXPECT_TRUE(pc::lipsync(sync).has_value());
    return folder / "segment.mp4";
  }

  TempDir dir_;
  fs::path work_;
  ScopedOverlay log_overlay_{"QUORVANE_REMOTION_STANDIN_LOG", (dir_ / "remotion-runs.jsonl").string()};
  ScopedOverlay mode_{"TESSARINE_MODE", "dev"};
  ScopedOverlay cli_{"QUORVANE_REMOTION_CLI", pipeline_test::kRemotionStandin};
  ScopedOverlay browser_{"HYPERFRAMES_BROWSER_PATH", ""};
  ScopedOverlay fail_{"QUORVANE_REMOTION_STANDIN_FAIL", ""};
};

TEST_F(AssemblyEndToEnd, RenderedScenesBecomeTheAssembledMaster) {
  const auto keys = scene_key_builders();
  image("shot.png", "testsrc2=s=1280x720");
  const fs::path head = talking_head();
  const std::vector<fs::path> segments = {
      render_title_card({.id = "intro", .product = "Quorvane", .tagline = "Launch", .duration = 2}, work_, true, keys),
      head,
      render_screen({.id = "shot", .screenshot = "shot.png", .caption = "Dashboard", .duration = 3}, work_,
                    dir_ / "assets", true, keys),
      render_screen({.id = "stat", .screenshot = "shot.png", .caption = "Faster", .duration = 2, .stat = "3x"}, work_,
                    dir_ / "assets", true, keys),
      render_blank({.id = "pause", .duration = 2}, work_, keys),
      render_outro({.id = "end", .url = "quorvane.dev", .tagline = "Try it", .duration = 3, .product = "Quorvane"},
                   work_, true, keys),
  };
  const fs::path bed = dir_ / "audio" / "bed.wav";
  fs::create_directories(bed.parent_path());
  must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
            "aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1000*t):s=48000:d=4", bed.string()});

  AssemblyOptions o;
  o.resolution = "640x360";
  o.music = bed;
  o.segment_types = {"screen", "talking_head", "screen", "screen", "blank", "outro"};
  o.pip_size = 0.22;
  o.pip_margin = 24;
  o.transition_duration = 0.4;
  o.gaps = {0.0, 0.0, 1.5};  // before the stat
  o.audio_codec = "flac";
  o.audio_sample_rate = 24000;
  std::vector<std::string> lines;
  o.logger = [&](std::string_view line) { lines.emplace_back(line); };
  const fs::path master = work_ / "assembled.master.mkv";
  assemble(segments, master, o);

  // As the timeline lays them: title 2, a fade of 0.4 into the head (h),
  // folded as a card over the screen (3), 1.5 of black, stat 2, blank 2,
  // outro 3; slides of 0.5 into the screens and the blank, a dissolve of
  // 0.6 into the outro.
  const double h = container_seconds(head);
  EXPECT_NEAR(container_seconds(master), h + 11.0, 0.12);
  EXPECT_EQ(probe(master, "a:0", "stream=codec_name,sample_rate,channels"), "flac\n24000\n2");
  EXPECT_EQ(probe(master, "v:0", "stream=width,height,pix_fmt"), "640\n360\nyuv444p");
  EXPECT_THAT(lines, ::testing::Contains("  assemble: pip composite 3/6…"));
  EXPECT_THAT(lines, ::testing::Contains("  assemble: mixing music bed…"));

  // The card: the red face at the top right, 140x78 inside a 152x90 panel at (464, 24).
  const double head_start = 1.6;
  const double card_time = head_start + h / 2;
  const auto inset = colour_at(master, card_time, 480, 40, 120, 60);
  EXPECT_GT(inset[0], 150);
  EXPECT_LT(inset[1], 80);
  const auto left = colour_at(master, card_time, 20, 40, 120, 60);
  EXPECT_FALSE(left[0] > 150 && left[1] < 80) << "the face only in the card";

  // The same assembly without the bed: the difference of the two is the
  // ducked bed alone.
  o.music.reset();
  const fs::path plain = work_ / "plain.master.mkv";
  assemble(segments, plain, o);

  const double head_end = head_start + h;
  const double gap_start = head_end - 0.5 + 3.0;
  EXPECT_LT(mean_luma_at(plain, gap_start + 0.5), 20) << "black in the gap";
  EXPECT_LT(mean_volume_db(plain, gap_start + 0.1, gap_start + 0.9), -80) << "silence in the gap";
  EXPECT_GT(mean_volume_db(plain, 2.3, head_end - 0.3), -40) << "the head's voice under the card";

  const fs::path bed_only = dir_ / "bed-only.wav";
  must_run({"ffmpeg", "-y", "-loglevel", "error", "-i", master.string(), "-i", plain.string(), "-filter_complex",
            "[0:a][1:a]amerge=inputs=2,pan=stereo|c0=c0-c2|c1=c1-c3[d]", "-map", "[d]", "-c:a", "pcm_f32le",
            bed_only.string()});
  const double source_level = mean_volume_db(bed, 0.2, 3.8);
  const double quiet = mean_volume_db(bed_only, 0.3, 1.5);  // the title: nobody speaks
  EXPECT_NEAR(quiet, source_level - 18, 1.5);
  const double under_voice = mean_volume_db(bed_only, 2.4, head_end - 0.3);
  EXPECT_LT(under_voice, quiet - 1.0) << "ducked under the voice";
}

}  // namespace
}  // namespace marketing
