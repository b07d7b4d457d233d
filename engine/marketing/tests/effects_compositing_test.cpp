// The effects pass over real masters: PIP clips read presenter segments made
// by ffmpeg from the shared talking-head folder, the pass runs the real
// ffmpeg (through a recording runner), and the tests read its graph and the
// composited file.
#include "marketing/effects_compositing.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hashing.h"
#include "domain/rendering/picture_pieces.h"
#include "marketing/assembly.h"
#include "marketing/console.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "hyperframes_records.h"
#include "domain/rendering/cache_keys.h"
#include "marketing/scene_keys.h"
#include "pellowin_core/catalog.h"
#include "pellowin_core/runner.h"
#include "pipeline_store.h"
#include "server/compositions_store.h"

namespace marketing {
namespace {

using domain::rendering::testing::container_seconds;
using domain::rendering::testing::make_master;
using domain::rendering::testing::MasterSpec;
using domain::rendering::testing::probe;
using domain::rendering::testing::ScopedOverlay;
using domain::rendering::testing::TempDir;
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
    seams_.run = [this](const domain::rendering::Argv& argv) {
      const bool pass = std::find(argv.begin(), argv.end(), "-filter_complex") != argv.end() &&
                        argv.back().find("effects_composited") != std::string::npos;
      if (pass) {
        passes_.push_back(argv);
        if (fail_passes_-- > 0) return 1;
      }
      return domain::rendering::default_command_runner()(argv);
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

  // A PIP clip of scene "s1" from `start`, 0.4 of the frame wide,
  // sliding in from the left over its first 0.6 s.
  static EffectClip sliding_pip(double start) {
    EffectClip c = pip("slide", "s1", start);
    c.animation_in = "slide_left";
    c.animation_duration = 0.6;
    c.pip_size = 0.4;
    return c;
  }

  // The lower thirds' renderer for its life: the Remotion stand-in, told to
  // succeed.
  struct LowerThirdRenderer {
    ScopedOverlay mode{"TESSARINE_MODE", "dev"};
    ScopedOverlay cli{"QUORVANE_REMOTION_CLI", pipeline_test::kRemotionStandin};
    ScopedOverlay fail{"QUORVANE_REMOTION_STANDIN_FAIL", ""};
  };

  // A lower third titled `title` from `start` for `duration` seconds.
  static EffectClip lower_third(double start, double duration, const std::string& title) {
    EffectClip c;
    c.id = "lt";
    c.kind = "lower_third";
    c.start = start;
    c.duration = duration;
    c.lower_third_title = title;
    return c;
  }

  fs::path base(int channels = 2) { return make_master(work_ / "base.master.mkv", {.seconds = 3.0, .channels = channels, .size = "320x180"}); }

  std::string composite(const fs::path& master, const std::vector<EffectClip>& clips,
                        const std::optional<fs::path>& music = std::nullopt, const PieceComposite* by = nullptr) {
    ::testing::internal::CaptureStdout();
    try {
      _composite_effects_tracks(master, clips, work_, "320x180", std::nullopt, std::nullopt, false, true, {}, music,
                                -22, std::nullopt, seams_, by);
    } catch (...) {
      output_ = ::testing::internal::GetCapturedStdout();
      throw;
    }
    return output_ = ::testing::internal::GetCapturedStdout();
  }

  // `clips` composited over one copy of `base` by the single pass and over
  // another by the pieces of `by`; the two copies, the whole pass's first.
  std::pair<fs::path, fs::path> both_ways(const fs::path& base, const std::vector<EffectClip>& clips,
                                          const PieceComposite& by) {
    const fs::path whole = work_ / "whole.master.mkv", pieced = work_ / "pieced.master.mkv";
    fs::copy_file(base, whole);
    composite(whole, clips);
    fs::copy_file(base, pieced);
    composite(pieced, clips, std::nullopt, &by);
    EXPECT_THAT(output_, HasSubstr("  effects: compositing " + std::to_string(clips.size()) +
                                   " effect(s) piece by piece"));
    return {whole, pieced};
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
  std::vector<domain::rendering::Argv> passes_;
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
  // early: the pause clamps the window at 0; late: 1.0 - 0.5. Each shows on
  // frames [first, end): its overlay and window laid half a frame ahead, so
  // the base's millisecond timestamps meet each frame on its own frame.
  EXPECT_THAT(g, HasSubstr("[1:v]format=rgba[ov0];[basev][ov0]overlay=0:0:enable=gte(t\\,0.000000)*lt(t\\,2.883333)[v1]"));
  EXPECT_THAT(g, HasSubstr("[2:v]format=rgba,setpts=PTS+0.483333/TB[ov1];[v1][ov1]overlay=0:0:enable=gte(t\\,0.483333)*lt(t\\,3.383333)[v2]"));
  EXPECT_THAT(g, HasSubstr("[v2][ov2]overlay=0:0:enable=gte(t\\,0.000000)*lt(t\\,1.883333)[vout]"));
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

TEST_F(EffectsCompositing, TheProgrammeSoundOutlastsAnEarlyVoice) {
  const fs::path master = base();
  composite(master, {pip("early", "s1", 0.0)});
  EXPECT_THAT(graph(), HasSubstr("apad=whole_dur=3.000000[pipvoice_full]"));
  // The base's tone goes on after the voice ends at 1.9 s.
  EXPECT_GT(domain::rendering::testing::mean_volume_db(master, 2.3, 2.9), -40.0);
  EXPECT_NEAR(container_seconds(master), 3.0, 0.1);
}

// A talking head placed at a scene's start on the timeline (1.01 s, frame
// 30.3, where the join starts that scene on frame 30) shows from frame 30
// and is heard from it; with a lead-in pause of 0.3 s its card shows from
// the frame nearest 0.71 s (21) and its voice 0.3 s after that frame. Its
// card showed from the first frame at or after its second (31, 22) and its
// voice came in whole milliseconds of its stored second (1.010 s). Over a
// black, silent Matroska master (its frames on whole milliseconds), from a
// white talking head whose sound is a tone from its first sample.
TEST_F(EffectsCompositing, AClipPlacedAtASceneStartShowsAndSpeaksFromThatScenesFirstFrame) {
  namespace t = domain::rendering::testing;
  fs::create_directories(work_ / "white");
  t::make_video_with_sound(work_ / "white" / "segment.mp4", "color=c=white:s=320x180:r=30:d=1",
                           "sine=f=1000:r=48000:d=1");
  struct Case {
    double pause;
    long first_frame;
    double heard_at;
  };
  for (const Case c : {Case{0.0, 30, 1.0}, Case{0.3, 21, 0.7 + 0.3}}) {
    const fs::path master = work_ / "black.master.mkv";
    t::must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x180:r=30:d=3",
                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p", master.string()});
    EffectClip head = pip("at", "white", 1.01, c.pause);
    head.duration = 1.0;
    head.trim_out = 0.0;
    head.animation_in = "none";  // shown whole from its first frame
    composite(master, {head});
    EXPECT_EQ(t::first_lit_frame(master), c.first_frame) << "pause " << c.pause;
    const auto heard = t::beep_times(master);
    ASSERT_FALSE(heard.empty()) << "pause " << c.pause;
    EXPECT_NEAR(heard.front(), c.heard_at, 0.002) << "pause " << c.pause;
    fs::remove_all(work_ / "effects_composited.master.mkv");
  }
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

// A voice-over (its carrier under its key, the voice ducking the programme),
// a lower third and a composition through the layer-composition stand-in,
// and a current HyperFrames render trimmed and held, in one pass.
TEST_F(EffectsCompositing, VoiceoverLowerThirdCompositionAndHeldHyperframesRender) {
  ScopedOverlay mode("TESSARINE_MODE", "dev");
  ScopedOverlay cli("QUORVANE_REMOTION_CLI", pipeline_test::kRemotionStandin);
  ScopedOverlay fail("QUORVANE_REMOTION_STANDIN_FAIL", "");
  server::compositions_store::upsert_composition(
      nlohmann::ordered_json::parse(
          R"({"name": "Badge", "width": 64, "height": 36, "layers": [], "background": "transparent"})"),
      "comp_badge");
  RenderRecord rec{"hf_live",
                   {{"block_name", ""}, {"variables", {{"title", "Hi"}}}, {"draft_block_html", kSchemaDraft}}};
  rec.media = make_master(dir_ / "hf_source.mp4", {.seconds = 2.0, .channels = 0, .size = "320x180"});
  write_render_record(rec, dir_.path());
  seams_.render_and_wait = [](const HyperframesRenderRequest& r) -> std::string {
    ADD_FAILURE() << "a current render was rendered again: " << r.composition_id;
    throw std::runtime_error("unexpected render");
  };

  const EffectClip lt = lower_third(0.0, 1.0, "Ada");
  EffectClip vo;
  vo.id = "vo";
  vo.kind = "voiceover";
  vo.text = "Hello there.";
  vo.start = 0.5;
  vo.duration = 1.5;
  EffectClip comp;
  comp.id = "comp";
  comp.kind = "composition";
  comp.composition = "comp_badge";
  comp.start = 0.8;
  comp.duration = 1.0;
  comp.offset_x = 10.4;
  comp.offset_y = 20.6;
  EffectClip hf;
  hf.id = "hf";
  hf.kind = "hyperframes";
  hf.composition = "hf_live";
  hf.start = 1.0;
  hf.duration = 2.0;
  hf.trim_in = 0.5;
  hf.tail_hold_seconds = 1.0;

  // A default voice to key the speech by (kept when another test set one),
  // and the voice as an earlier run left it, current under its key.
  {
    auto db = server::get_db();
    server::init_db(db);
    auto catalog = pellowin_core::ensure_catalog(db);
    if (!catalog["defaults"].value("voice", nlohmann::json()).is_string()) {
      const fs::path weights = pipeline_test::write_file(dir_ / "narrator.pt", "weights");
      const fs::path ref = pipeline_test::write_file(dir_ / "narrator.wav", "ref");
      catalog["voices"]["narrator"] = {{"checkpoint", weights.string()}, {"ref_audio", ref.string()}};
      catalog["defaults"]["voice"] = "narrator";
      pellowin_core::save_catalog(catalog, db);
    }
  }
  const fs::path voice_dir = work_ / "voiceovers" / "vo";
  fs::create_directories(voice_dir);
  const fs::path speech = voice_dir / "audio.wav";
  domain::rendering::testing::must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                "sine=f=300:r=24000:d=1.5", "-ac", "1", speech.string()});
  domain::rendering::write_cache_key(voice_dir, _voiceover_audio_cache_keys(vo, std::nullopt).first, ".audio_cache_key");

  const fs::path master = base();
  composite(master, {hf, comp, vo, lt});
  EXPECT_THAT(output_, Not(HasSubstr("failed")));
  EXPECT_THAT(inputs(), ::testing::ElementsAre("base.master.mkv", "effect_lt_raw.mov", "transparent.mov",
                                               "effect_comp_raw.mov", "effect_hf.mp4", "audio.wav"));

  const fs::path carrier = voice_dir / "transparent.mov";
  EXPECT_EQ(domain::rendering::testing::read_file(voice_dir / ".carrier_cache_key"),
            _voiceover_carrier_cache_key(vo, speech, "320x180"));
  EXPECT_EQ(probe(carrier, "v:0", "stream=width,height"), "320\n180");
  EXPECT_NEAR(container_seconds(carrier), 1.5, 0.1);
  // The render's last 0.5 s from 0.5 s on, then its last frame for 1 s more.
  const fs::path held = work_ / "effect_hf.mp4";
  EXPECT_NEAR(container_seconds(held), 1.5, 0.1);
  EXPECT_TRUE(fs::exists(work_ / "effect_hf.trim_cache_key"));

  const std::string g = graph();
  EXPECT_THAT(g, HasSubstr("[1:v]format=rgba[ov0];[0:v][ov0]overlay=0:0:enable=gte(t\\,0.000000)*lt(t\\,0.983333)[v1]"));
  // The voice-over's carrier is transparent: heard, never drawn.
  EXPECT_THAT(g, Not(HasSubstr("[2:v]")));
  EXPECT_THAT(g, HasSubstr("[3:v]format=rgba,setpts=PTS+0.783333/TB[ov2];[v1][ov2]overlay=10:21:enable=gte(t\\,0.783333)*lt(t\\,1.783333)[v3]"));
  // The default fade of 0.35 s at both ends of the held render.
  EXPECT_THAT(g, HasSubstr("[4:v]format=rgba,fade=t=in:st=0:d=0.350000:alpha=1,fade=t=out:st=1.150000:d=0.350000:"
                           "alpha=1,setpts=PTS+1.483333/TB[ov3];[v3][ov3]overlay=0:0:enable=gte(t\\,1.483333)*lt(t\\,2.983333)[vout]"));
  EXPECT_THAT(g, HasSubstr("[5:a]atrim=start=0.0:duration=1.5,asetpts=PTS-STARTPTS,adelay=500|500[aov1]"));
  EXPECT_THAT(g, HasSubstr("[0:a][pipvoice_key]sidechaincompress="));
  EXPECT_THAT(g, Not(HasSubstr("tpad")));
  EXPECT_NEAR(container_seconds(master), 3.0, 0.1);
  EXPECT_EQ(probe(master, "a:0", "stream=codec_name"), "flac");
}

// ---- Compositing by pieces --------------------------------------------------------

using domain::rendering::PicturePiece;
using domain::rendering::testing::must_run;
using domain::rendering::testing::video_frames;

// A base kept in pieces as the join keeps it: pieces of `frames` frames at
// 30 fps, each of its own colour and encoded on its own with the master's
// encode, joined by a stream copy over a tone.
struct PiecedBase {
  std::vector<PicturePiece> pieces;
  fs::path base;
};

PiecedBase pieced_base(const fs::path& folder, const std::vector<long>& frames) {
  fs::create_directories(folder);
  PiecedBase made;
  long total = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const fs::path file = folder / ("piece" + std::to_string(i) + ".mp4");
    std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "color=c=0x" + std::to_string(203040 + 111 * i) + ":s=320x180:r=30", "-frames:v",
                                  std::to_string(frames[i])};
    const auto encode = _master_video_encode("yuv444p");
    argv.insert(argv.end(), encode.begin(), encode.end());
    argv.push_back(file.string());
    must_run(argv);
    made.pieces.push_back({file, "piece" + std::to_string(i), frames[i]});
    total += frames[i];
  }
  const fs::path tone = make_master(folder / "tone.mkv", {.seconds = total / 30.0, .size = "32x18"});
  made.base = folder / "base.master.mkv";
  domain::rendering::join_picture_pieces(made.pieces, tone, made.base, folder);
  return made;
}

// The PSNR of each picture of `a` against the same picture of `b`, in order.
std::vector<double> psnr_per_picture(const fs::path& a, const fs::path& b, const fs::path& stats) {
  must_run({"ffmpeg", "-loglevel", "error", "-i", a.string(), "-i", b.string(), "-filter_complex",
            "[0:v]setpts=N[a];[1:v]setpts=N[b];[a][b]psnr=stats_file=" + stats.string(), "-f", "null", "-"});
  std::vector<double> values;
  std::ifstream in(stats);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("psnr_avg:");
    if (at == std::string::npos) continue;
    const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
    values.push_back(value == "inf" ? 1e9 : std::stod(value));
  }
  return values;
}

// The digest of each decoded picture of `path`, or of its sound's samples.
std::vector<std::string> digests(const fs::path& path, const std::string& stream) {
  const std::string out =
      must_run({"ffmpeg", "-loglevel", "error", "-i", path.string(), "-map", "0:" + stream, "-f", "framemd5", "-"})
          .output;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line.substr(line.rfind(',') + 1));
  return lines;
}

// The files of the store's composited pieces.
std::set<fs::path> stored(const fs::path& store) {
  std::set<fs::path> files;
  for (const auto& e : fs::directory_iterator(store))
    if (e.path().extension() == ".mp4") files.insert(e.path());
  return files;
}

// A talking head sliding in from the left across two boundaries and a lower
// third across a third: only the three pieces their windows span are
// composited, each drawn as the single pass over the whole base draws it,
// with the single pass's sound; the piece before them is joined as it was.
// A retitled lower third composites only its own pieces again.
TEST_F(EffectsCompositing, ByPiecesOnlyThePiecesAClipSpansAreDrawnAsTheWholePassDrawsThem) {
  const LowerThirdRenderer renderer;
  const PiecedBase made = pieced_base(dir_ / "pieces", {15, 15, 15, 45});
  const EffectClip slide = sliding_pip(0.6);  // 0.6 to 2.5 s, in place at 1.2 s
  EffectClip lt = lower_third(1.2, 1.0, "Ada");

  std::vector<PicturePiece> out;
  const PieceComposite by{made.pieces, dir_ / "effects_pieces", _master_video_encode("yuv444p"), &out};
  const auto [whole, pieced] = both_ways(made.base, {slide, lt}, by);

  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].file, made.pieces[0].file);
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(out[k].file.parent_path(), by.store) << k;
    EXPECT_EQ(out[k].frames, made.pieces[k].frames) << k;
  }
  EXPECT_EQ(stored(by.store).size(), 3u);
  const auto pictures = digests(pieced, "v:0");
  ASSERT_EQ(pictures.size(), 90u);
  const auto first_piece = digests(made.pieces[0].file, "v:0");
  EXPECT_EQ(std::vector<std::string>(pictures.begin(), pictures.begin() + 15), first_piece);
  const auto psnr = psnr_per_picture(pieced, whole, dir_ / "psnr.log");
  ASSERT_EQ(psnr.size(), 90u);
  for (std::size_t i = 0; i < psnr.size(); ++i) EXPECT_GE(psnr[i], 42.0) << "picture " << i;
  EXPECT_EQ(digests(pieced, "a:0"), digests(whole, "a:0"));
  EXPECT_EQ(probe(pieced, "v:0", "stream=pix_fmt"), "yuv444p");

  const fs::path slide_only = out[1].file;
  const auto made_at = fs::last_write_time(slide_only);
  const std::vector<PicturePiece> titled = out;
  lt.lower_third_title = "Grace Hopper";
  composite(pieced, {slide, lt}, std::nullopt, &by);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].file, slide_only);
  EXPECT_EQ(fs::last_write_time(slide_only), made_at);
  EXPECT_NE(out[2].file, titled[2].file);
  EXPECT_NE(out[3].file, titled[3].file);
  EXPECT_EQ(stored(by.store), (std::set<fs::path>{out[1].file, out[2].file, out[3].file}));
}

// A master as the assembly joins it in pieces: `scenes` scenes of 0.7 s at
// 320x180 (a box moving over a colour of their own), each entered by a
// crossfade of 0.2 s, so that most pieces hold a number of frames that is no
// whole number of milliseconds.
PiecedBase assembled_base(const fs::path& folder, std::size_t scenes) {
  fs::create_directories(folder);
  std::vector<fs::path> segments;
  for (std::size_t i = 0; i < scenes; ++i) {
    segments.push_back(folder / ("scene" + std::to_string(i) + ".mp4"));
    must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
              "color=c=0x" + std::to_string(203040 + 2111 * i) +
                  ":s=320x180:r=30:d=0.7,drawbox=x=t*200:y=60:w=60:h=40:c=white:t=fill",
              "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", segments.back().string()});
  }
  AssemblyOptions options;
  options.resolution = "320x180";
  options.segment_types.assign(scenes, "clip");
  options.transition_duration = 0.2;
  options.audio_codec = "flac";
  options.audio_sample_rate = 24000;
  options.piece_store = folder / "join_pieces";
  PiecedBase made;
  options.on_picture_pieces = [&](const std::vector<PicturePiece>& pieces) { made.pieces = pieces; };
  made.base = folder / "assembled.master.mkv";
  assemble(segments, made.base, options);
  return made;
}

// Over a master the assembly joined in pieces, the pass by pieces draws
// every frame as the single pass over the whole master draws it (the
// effects-only road's): a card sliding in across the boundaries of four
// pieces, and a lower third across four more that ends a millisecond after
// a frame, which only a frame drawn at its own time keeps. Laid by the
// lengths their files state, the master's frames had fallen up to 12 ms
// behind the times the pieces drew at.
TEST_F(EffectsCompositing, ByPiecesEveryFrameOfAnAssembledMasterIsDrawnAsTheWholePassDrawsIt) {
  const LowerThirdRenderer renderer;
  const PiecedBase made = assembled_base(dir_ / "assembly", 16);
  ASSERT_GE(made.pieces.size(), 30u);
  const EffectClip slide = sliding_pip(4.0);  // 4.0 to 5.9 s, in place at 4.6 s
  EffectClip lt = lower_third(5.0, 1.001, "Ada");

  std::vector<PicturePiece> out;
  const PieceComposite by{made.pieces, dir_ / "effects_pieces", _master_video_encode("yuv444p"), &out};
  const auto [whole, pieced] = both_ways(made.base, {slide, lt}, by);

  const long frames = video_frames(whole);
  EXPECT_EQ(video_frames(pieced), frames);
  const auto psnr = psnr_per_picture(pieced, whole, dir_ / "psnr.log");
  ASSERT_EQ(static_cast<long>(psnr.size()), frames);
  for (std::size_t i = 0; i < psnr.size(); ++i) EXPECT_GE(psnr[i], 42.0) << "frame " << i;
}

// What the pieces cannot make is made by the single pass over the whole base.
TEST_F(EffectsCompositing, ByPiecesFallsBackToTheWholePass) {
  const PiecedBase made = pieced_base(dir_ / "pieces", {30, 30, 30});
  struct Case {
    std::string name;
    double start;  // of a talking head of 1.9 s
    std::vector<PicturePiece> pieces;
    std::string line;
  };
  const std::vector<Case> cases{
      {"a clip past the end", 2.0, made.pieces, "in a single pass"},
      {"pieces of another picture", 0.5, {made.pieces[0], made.pieces[1]}, "in a single pass"},
      {"a piece that cannot be read",
       0.5,
       {made.pieces[0], {pipeline_test::write_file(dir_ / "broken.mp4", "not a video"), "broken", 30},
        made.pieces[2]},
       "compositing by pieces failed, compositing the whole picture: ffmpeg failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path master = work_ / "base.master.mkv";
    fs::copy_file(made.base, master, fs::copy_options::overwrite_existing);
    std::vector<PicturePiece> out;
    const PieceComposite by{c.pieces, dir_ / "effects_pieces", _master_video_encode("yuv444p"), &out};
    composite(master, {pip("head", "s1", c.start)}, std::nullopt, &by);
    EXPECT_THAT(output_, HasSubstr(c.line));
    EXPECT_THAT(output_, HasSubstr("compositing 1 effect(s) in a single pass"));
    EXPECT_TRUE(out.empty());
    EXPECT_THAT(graph(), HasSubstr("overlay="));
    EXPECT_GE(container_seconds(master), 2.95);
  }
}

}  // namespace
}  // namespace marketing
