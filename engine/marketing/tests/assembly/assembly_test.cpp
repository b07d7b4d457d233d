// The assembler against real ffmpeg on small lavfi segments: lengths of the
// joined timeline, the talking-head fold, the audio mix, the normalisation
// slots, the output's formats and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <cmath>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/busy_machine.h"
#include "base/hashing.h"
#include "marketing/assembly.h"
#include "marketing/assembly_keys.h"
#include "marketing/duration_promotion.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/process_runners.h"
#include "domain/rendering/tests/media_fixtures.h"

namespace marketing {
namespace {

using domain::rendering::testing::colour_at;
using domain::rendering::testing::container_seconds;
using domain::rendering::testing::mean_luma_at;
using domain::rendering::testing::mean_volume_db;
using domain::rendering::testing::must_run;
using domain::rendering::testing::probe;
using domain::rendering::testing::read_file;
using domain::rendering::testing::TempDir;
using domain::rendering::testing::write_file;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSize = "320x180";

struct Seg {
  double seconds = 2.0;
  std::string colour = "blue";
  bool audio = true;
  std::string size = kSize;
  int rate = 30;
  int freq = 440;
};


bool is_red(const std::array<int, 3>& c) { return c[0] > 150 && c[1] < 80 && c[2] < 80; }
bool is_blue(const std::array<int, 3>& c) { return c[2] > 150 && c[0] < 80 && c[1] < 80; }
bool is_green(const std::array<int, 3>& c) { return c[1] > 90 && c[0] < 80 && c[2] < 80; }

// Mean volume of the tone at `freq` alone between `start` and `end`.
double tone_level_db(const fs::path& path, double start, double end, int freq) {
  const std::string band = "bandpass=f=" + std::to_string(freq) + ":width_type=q:w=20";
  return mean_volume_db(path, start, end, band + "," + band);
}


class Assembly : public ::testing::Test {
 protected:
  // "<dir>/<name>/segment.mp4": one segment per folder, as the renderers lay them.
  fs::path segment(const std::string& name, const Seg& s = {}) {
    const fs::path out = dir_ / "work" / name / "segment.mp4";
    fs::create_directories(out.parent_path());
    const std::string d = std::to_string(s.seconds);
    std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "color=c=" + s.colour + ":s=" + s.size + ":r=" + std::to_string(s.rate) + ":d=" + d};
    if (s.audio) {
      argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=f=" + std::to_string(s.freq) + ":r=48000:d=" + d});
    }
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (s.audio) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
    argv.push_back(out.string());
    must_run(argv);
    return out;
  }

  // A tone at a fixed level (0.5 amplitude: about -9 dB mean volume).
  fs::path tone(const std::string& name, double seconds, int freq) {
    const fs::path out = dir_ / "audio" / name;
    fs::create_directories(out.parent_path());
    must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
              "aevalsrc=0.5*sin(2*PI*" + std::to_string(freq) + "*t)|0.5*sin(2*PI*" + std::to_string(freq) +
                  "*t):s=48000:d=" + std::to_string(seconds),
              out.string()});
    return out;
  }

  static AssemblyOptions lossless(AssemblyOptions o = {}) {
    o.resolution = kSize;
    o.audio_codec = "flac";
    o.audio_sample_rate = 24000;
    return o;
  }

  // Runs the assembly into "out/assembled.master.mkv" and returns its lines.
  std::vector<std::string> run(const std::vector<fs::path>& segments, AssemblyOptions o,
                               const std::string& name = "assembled.master.mkv") {
    std::vector<std::string> lines;
    o.logger = [&](std::string_view line) { lines.emplace_back(line); };
    assemble(segments, dir_ / "out" / name, o);
    return lines;
  }

  fs::path write_file_at(const std::string& relative, const std::string& bytes) {
    write_file(dir_ / "work" / relative, bytes);
    return dir_ / "work" / relative;
  }

  fs::path out(const std::string& name = "assembled.master.mkv") const { return dir_ / "out" / name; }

  // Everything in the output folder except the outputs themselves.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!fs::exists(dir_ / "out")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "out"))
      if (e.path().filename().string().front() == '.') names.push_back(e.path().filename().string());
    return names;
  }

  TempDir dir_;
};

// ---- Values of one call -------------------------------------------------------

TEST(AssemblyValues, CardGeometryAndIntermediateFormat) {
  struct Case {
    int w, h;
    PipCard card;
    std::string pix_fmt;
  };
  const std::vector<Case> cases = {
      {1920, 1080, {422, 237, 1462, 24}, "yuv444p"},
      {3840, 2160, {844, 474, 2960, 24}, "yuv420p"},
      {1080, 1920, {237, 133, 807, 24}, "yuv444p"},
  };
  for (const auto& c : cases) {
    const PipCard card = _pip_card(c.w, c.h, 0.22, 24);
    EXPECT_EQ(card.video_width, c.card.video_width) << c.w;
    EXPECT_EQ(card.video_height, c.card.video_height) << c.w;
    EXPECT_EQ(card.x, c.card.x) << c.w;
    EXPECT_EQ(card.y, 24);
    EXPECT_EQ(_intermediate_pix_fmt(c.h), c.pix_fmt);
  }
  EXPECT_EQ(_pip_card(1920, 1080, 0.22, 24).width(), 434);
  EXPECT_EQ(_pip_card(1920, 1080, 0.22, 24).height(), 249);
  EXPECT_EQ(_pip_card(3840, 2160, 0.22, 24).width(), 856);
  EXPECT_EQ(_pip_card(3840, 2160, 0.22, 24).height(), 486);
}

TEST(AssemblyValues, HideWindowsAndDuckingRows) {
  EXPECT_EQ(_pip_enable_expr({}), "");
  EXPECT_EQ(_pip_enable_expr({{3, 6}, {8, 9.5}}), "not(between(t,3.00,6.00)+between(t,8.00,9.50))");
  EXPECT_EQ(_pip_enable_expr({{0.125, 1.005}}), "not(between(t,0.12,1.00))");
  EXPECT_THAT(_pip_filtergraph(1920, 1080, _pip_card(1920, 1080, 0.22, 24), {}, "yuv444p"),
              AllOf(HasSubstr("[0:v]scale=1920:1080:force_original_aspect_ratio=decrease,"),
                    HasSubstr(",format=yuv444p,fps=30,settb=1/1000,scale=422:237[inset]"), HasSubstr("color=c=black@0.55:s=434x249:r=30"),
                    HasSubstr("overlay=x=1462:y=24:eof_action=pass[v]")));
  EXPECT_THAT(_pip_filtergraph(1920, 1080, _pip_card(1920, 1080, 0.22, 24), {{3, 6}}, "yuv444p"),
              HasSubstr(":eof_action=pass:enable='not(between(t,3.00,6.00))'[v]"));
  // The visual enters where the timeline has it, its first frame held until
  // then for whole frames of the 30 fps clock.
  EXPECT_THAT(_pip_filtergraph(1920, 1080, _pip_card(1920, 1080, 0.22, 24), {}, "yuv444p",
                               {.visual_trim = "start=0.500:end=4.000", .visual_start = 2.5}),
              HasSubstr(",trim=start=0.500:end=4.000,setpts=PTS-STARTPTS,"
                        "settb=1/30,tpad=start_duration=2.500:start_mode=clone,settb=1/1000[bg]"));
  EXPECT_EQ(_speech_duck_filter("strong"), "threshold=0.03:ratio=8:attack=20:release=350:makeup=1");
  EXPECT_EQ(_speech_duck_filter("balanced"), "threshold=0.06:ratio=5:attack=45:release=500:makeup=1");
  EXPECT_EQ(_speech_duck_filter(""), "threshold=0.08:ratio=3:attack=80:release=650:makeup=1");
  EXPECT_EQ(_speech_duck_filter("loud"), _speech_duck_filter("subtle"));
}

TEST(AssemblyValues, ConcatListQuotesNames) {
  EXPECT_EQ(_concat_list_text({"/w/a.mkv", "/w/it's/b.mkv"}), "file '/w/a.mkv'\nfile '/w/it'\\''s/b.mkv'");
}

// The join graph's text for one boundary of each kind: trims and the lead
// first, then every video step, then every audio step.
TEST(AssemblyValues, JoinGraphOrderAndNumbers) {
  const std::vector<XfadeInput> inputs = {{4.0, "screen"}, {5.0, "screen"}, {2.0, "blank"}, {6.0, "outro"}};
  const std::string graph = _build_xfade_filtergraph(inputs, 0.4, {std::nullopt, "cut"}, {0.0, 0.0, 1.5},
                                                     {{0, 0}, {0.5, 0.25}, {0, 9.0}}, 1.0);
  const std::vector<std::string> expected = {
      "[1:v]trim=start=0.500:end=4.750,setpts=PTS-STARTPTS[vt1]",
      "[1:a]atrim=start=0.500:end=4.750,asetpts=PTS-STARTPTS[at1]",
      "[2:v]trim=start=0.000:end=0.050,setpts=PTS-STARTPTS[vt2]",
      "[2:a]atrim=start=0.000:end=0.050,asetpts=PTS-STARTPTS[at2]",
      "[0:v]tpad=start_duration=1.000:start_mode=add:color=black[vlead]",
      "[0:a]adelay=1000:all=1[alead]",
      "[vlead]fps=30,settb=AVTB[vin0]",
      "[vt1]fps=30,settb=AVTB[vin1]",
      "[vt2]fps=30,settb=AVTB[vin2]",
      "[3:v]fps=30,settb=AVTB[vin3]",
      // L = 5: a slide of 0.5 into the screen.
      "[vin0][vin1]xfade=transition=slideleft:duration=0.500:offset=4.500,fps=30,settb=AVTB[vx1]",
      // L = 8.75: the cut adds the whole 0.05 s.
      "[vx1][vin2]concat=n=2:v=1:a=0,fps=30,settb=AVTB[vx2]",
      // L = 8.8 + 1.5 of black, then a dissolve of 0.6 from the black.
      "[vx2]tpad=stop_duration=1.500:stop_mode=add:color=black,fps=30,settb=AVTB[vg3]",
      "[vg3][vin3]xfade=transition=dissolve:duration=0.600:offset=9.700,fps=30,settb=AVTB[vout]",
      "[alead][at1]acrossfade=d=0.500[ax1]",
      "[ax1][at2]concat=n=2:v=0:a=1[ax2]",
      "[ax2]apad=pad_dur=1.500[ag3]",
      "[ag3][3:a]acrossfade=d=0.600[aout]",
  };
  std::vector<std::string> parts;
  std::stringstream in(graph);
  for (std::string part; std::getline(in, part, ';');) parts.push_back(part);
  EXPECT_EQ(parts, expected);
}

TEST(AssemblyValues, TrackMixDucksEachTrackWithItsOwnRow) {
  AudioTrack strong{.id = "s", .source = "s.wav", .volume_db = -6, .fade_in = 0.5, .fade_out = 2.0,
                    .ducking = "strong"};
  AudioTrack off{.id = "o", .source = "o.wav", .start_at = 2.0, .end_at = 8.0, .volume_db = 0, .fade_out = 0.0,
                 .duck_under_voice = true, .ducking = "off"};
  AudioTrack balanced{.id = "b", .source = "b.wav", .start_at = 1.5, .volume_db = -18, .fade_out = 0.0,
                      .ducking = "balanced", .trim_in = 0.25, .trim_out = 1.0};
  AudioTrack silent{.id = "z", .source = "z.wav", .start_at = 3.0, .end_at = 4.0, .trim_in = 0.5, .trim_out = 0.5};
  const std::string graph = _audio_tracks_filter({strong, off, balanced, silent}, 10.0);
  std::vector<std::string> parts;
  std::stringstream in(graph);
  for (std::string part; std::getline(in, part, ';');) parts.push_back(part);
  EXPECT_EQ(parts, (std::vector<std::string>{
                       "[1:a]atrim=start=0.00:end=10.00,volume=0.5012,afade=t=in:st=0:d=0.5,"
                       "afade=t=out:st=8.00:d=2.0[t0]",
                       "[2:a]atrim=start=0.00:end=6.00,volume=1.0000,adelay=2000|2000[t1]",
                       // Heard from 1.75 s, between frames: from the frame
                       // nearest it (53, a half up), as a scene there starts.
                       "[3:a]atrim=start=0.25:end=7.50,asetpts=N/SR/TB,volume=0.1259,"
                       "adelay=1766.666667|1766.666667[t2]",
                       "[0:a]asplit=3[voc][key0][key1]",
                       "[t0][key0]sidechaincompress=threshold=0.03:ratio=8:attack=20:release=350:makeup=1[duck0]",
                       "[t2][key1]sidechaincompress=threshold=0.06:ratio=5:attack=45:release=500:makeup=1[duck1]",
                       "[voc][t1][duck0][duck1]amix=inputs=4:normalize=0[aout]",
                   }));
  EXPECT_EQ(_audio_tracks_filter({off}, 10.0),
            "[1:a]atrim=start=0.00:end=6.00,volume=1.0000,adelay=2000|2000[t0];[0:a][t0]amix=inputs=2:normalize=0[aout]");
}

TEST(AssemblyValues, MusicBedGraph) {
  EXPECT_EQ(_music_filter(19.0, -18),
            "[1:a]volume=0.1259,afade=t=out:st=16.00:d=3.0,atrim=start=0.00:end=19.00[music];"
            "[0:a]asplit=2[voc][key];"
            "[music][key]sidechaincompress=threshold=0.08:ratio=3:attack=80:release=650:makeup=1[ducked];"
            "[voc][ducked]amix=inputs=2:duration=first:normalize=0[aout]");
  EXPECT_THAT(_music_filter(2.0, -12), HasSubstr("volume=0.2512,afade=t=out:st=0.00:d=3.0,atrim=start=0.00:end=2.00"));
}

// ---- Bad input ------------------------------------------------------------------

TEST_F(Assembly, BadInputIsRefusedBeforeAnythingIsWritten) {
  const fs::path seg = segment("a", {0.5});
  struct Case {
    std::string what;
    std::vector<fs::path> segments;
    std::string codec;
    std::string output;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no segments", {}, "flac", "a.master.mkv", "No segments to assemble."},
      {"codec", {seg}, "mp3", "a.mkv", "Unsupported assembly audio codec: mp3"},
      {"flac into mp4", {seg}, "flac", "a.mp4", "Lossless assembly output must use an MKV or FLAC container"},
      {"flac into MP4", {seg}, "flac", "a.MP4", "Lossless assembly output must use an MKV or FLAC container"},
  };
  for (const auto& c : cases) {
    AssemblyOptions o = lossless();
    o.audio_codec = c.codec;
    try {
      assemble(c.segments, dir_ / "out" / c.output, o);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const AssemblyError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
    EXPECT_FALSE(fs::exists(dir_ / "out")) << c.what;
  }
}

TEST_F(Assembly, AnUnreadableSegmentKeepsTheOldOutputAndLeavesNothingBehind) {
  const fs::path good = segment("a", {0.5});
  const fs::path bad = write_file_at("b/segment.mp4", "not a video"), output = out();
  write_file(output, "old master");
  try {
    run({good, bad}, lossless());
    ADD_FAILURE() << "no error";
  } catch (const domain::rendering::MediaProbeError& e) {
    // The segment is refused by its probe, before any encode starts.
    EXPECT_THAT(std::string(e.what()), HasSubstr(bad.string()));
  }
  EXPECT_EQ(read_file(output), "old master");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// ---- Joining -----------------------------------------------------------------------

// Title 4, screen 5, stat 4, blank 2, outro 6: slides of 0.5 into the two
// screens and into the blank (as the editor's timeline lays a blank), a
// dissolve of 0.6 into the outro.
struct LengthCase {
  std::string what;
  std::vector<std::optional<std::string>> overrides;
  std::vector<double> gaps;
  std::vector<std::pair<double, double>> trims;
  double seconds;
  std::vector<double> spans = {};
};

class AssemblyLengths : public Assembly, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(AssemblyLengths, OfTheJoinedTimeline) {
  const LengthCase& c = GetParam();
  const std::vector<fs::path> five = {segment("title", {4, "red"}), segment("screen", {5, "blue"}),
                                      segment("stat", {4, "green"}), segment("blank", {2, "black", false}),
                                      segment("outro", {6, "white"})};
  AssemblyOptions o = lossless();
  o.segment_types = {"screen", "screen", "screen", "blank", "outro"};
  o.transition_overrides = c.overrides;
  o.gaps = c.gaps;
  o.trims = c.trims;
  o.spans = c.spans;
  run(five, o);
  EXPECT_NEAR(container_seconds(out()), c.seconds, 0.08);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  if (c.gaps.size() < 2) return;
  // Screen ends at 8.5; 1.5 s of black and silence follow, and the slide
  // into the stat starts from the black (8.5 + 1.5 - 0.5 = 9.5).
  EXPECT_LT(mean_luma_at(out(), 9.2), 20);
  EXPECT_LT(mean_volume_db(out(), 8.7, 9.4), -80);
  EXPECT_TRUE(is_blue(colour_at(out(), 8.2, 0, 0, 320, 180)));
  const auto mid_slide = colour_at(out(), 9.75, 0, 0, 320, 180);
  EXPECT_LT(mid_slide[1], 120) << "half black, half green";
  EXPECT_GT(mid_slide[1], 30) << "half black, half green";
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, AssemblyLengths,
    ::testing::Values(
        LengthCase{"crossfades", {}, {}, {}, 18.9}, LengthCase{"cut_first", {"cut"}, {}, {}, 19.4},
        LengthCase{"gap_before_stat", {}, {0, 1.5}, {}, 20.4},
        LengthCase{"trim_past_end_keeps_a_twentieth", {}, {}, {{0, 0}, {0, 0}, {0, 0}, {0, 20.0}}, 17.4},
        LengthCase{"overlong_crossfade_clamped", {std::nullopt, std::nullopt, std::nullopt, "dissolve:30"}, {}, {},
                   13.55},
        // Title held 0.5 s past its end, stat cut 0.5 s short, the silent
        // blank held 0.7 s: each plays its span.
        LengthCase{"spans_hold_and_cut", {}, {}, {}, 19.6, {4.5, 0, 3.5, 2.7, 0}}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.what; });

// The length a scene's segment plays: what the timeline lays it for. A
// scene drawn at its stored length keeps it, hundredths included (its
// segment can only be whole frames), as does a scene of "fixed" length; any
// other measured scene is stored rounded to tenths after the render; a
// media card plays its stored length, its clip's measured at the save.
TEST_F(Assembly, ASegmentPlaysTheLengthTheTimelineLaysItFor) {
  const fs::path seg = segment("card", {2.25, "red"});
  TitleCardScene card;
  card.id = "card";
  card.duration = 2.25;
  const auto plays = [&](bool fixed) {
    const double span = _segment_span(card, seg, fixed);
    return span > 0.0 ? span : _assembled_seconds(seg);
  };
  EXPECT_EQ(plays(true), 2.25);
  EXPECT_EQ(plays(false), 2.25);
  EXPECT_TRUE(_drawn_at_length(2.25, seg));
  // Stored a frame and more away from its segment: it plays its measure.
  card.duration = 2.4;
  EXPECT_FALSE(_drawn_at_length(2.4, seg));
  const double half_frame = 0.5 / 30.0;
  const double measured = std::round(container_seconds(seg) * 10.0) / 10.0;
  EXPECT_NEAR(plays(false), measured, half_frame);
  EXPECT_EQ(plays(true), 2.4);
  MediaCardScene media;
  media.id = "media";
  EXPECT_EQ(_segment_span(media, seg, true), 0.0) << "a card without a length plays as rendered";
  media.duration = 1.01;
  EXPECT_EQ(_segment_span(media, seg, false), 1.01);
}

TEST_F(Assembly, OneSegmentIsCopiedOrLedInByBlack) {
  const fs::path seg = segment("only", {2, "red"});
  AssemblyOptions o = lossless();
  o.segment_types = {"screen"};
  o.trims = {{0.5, 0.5}};  // not applied without a join graph
  run({seg}, o);
  EXPECT_NEAR(container_seconds(out()), 2.0, 0.08);

  o.lead_gap = 1.0;
  run({seg}, o);
  EXPECT_NEAR(container_seconds(out()), 3.0, 0.08);
  EXPECT_LT(mean_luma_at(out(), 0.5), 20);
  EXPECT_TRUE(is_red(colour_at(out(), 1.5, 100, 60, 40, 40)));
  EXPECT_LT(mean_volume_db(out(), 0.1, 0.9), -80);
  EXPECT_GT(mean_volume_db(out(), 1.2, 2.8), -30);
}

TEST_F(Assembly, OtherSizesRatesAndSilentSegmentsAreNormalised) {
  const std::vector<fs::path> segs = {segment("odd", {1.5, "red", true, "161x91", 25}),
                                      segment("tall", {1.5, "blue", false, "90x160", 24})};
  AssemblyOptions o = lossless();
  o.segment_types = {"screen", "screen"};
  run(segs, o);
  EXPECT_EQ(probe(out(), "v:0", "stream=width,height,r_frame_rate"), "320\n180\n30/1");
  EXPECT_EQ(probe(out(), "a:0", "stream=codec_name,sample_rate,channels"), "flac\n24000\n2");
  EXPECT_EQ(probe(out(), "v:0", "stream=pix_fmt"), "yuv444p");
  // The tall segment sits centred on black.
  EXPECT_LT(mean_luma_at(out(), 2.2), 60);
  EXPECT_TRUE(is_blue(colour_at(out(), 2.2, 150, 80, 20, 20)));
}

// ---- Fold --------------------------------------------------------------------------

TEST_F(Assembly, TalkingHeadBecomesACardOverTheNextVisual) {
  // Card at 320 wide: inset 70x39 in a 82x51 panel at (214, 24).
  const fs::path head = segment("head", {3, "red", true, kSize, 30, 440});
  const fs::path screen = segment("screen", {2, "blue", true, kSize, 30, 1200});
  const fs::path tail = segment("tail", {2, "green"});
  AssemblyOptions o = lossless();
  o.transition_duration = 0.2;
  o.segment_types = {"talking_head", "screen", "talking_head"};
  const auto lines = run({head, screen, tail}, o);
  // As the timeline lays them: the head 3, a slide of 0.5 into the screen
  // (2), a fade of 0.2 into the last head (2). The card spans head and
  // screen: the head in the card for its 3 s, the screen from 2.5 s to its
  // own end at 4.5 s.
  EXPECT_NEAR(container_seconds(out()), 6.3, 0.08);
  EXPECT_TRUE(is_red(colour_at(out(), 1.5, 224, 34, 60, 29))) << "the head in the card";
  EXPECT_TRUE(is_blue(colour_at(out(), 1.5, 20, 100, 100, 60))) << "the screen behind";
  EXPECT_TRUE(is_blue(colour_at(out(), 3.7, 224, 34, 60, 29))) << "the card gone with the head";
  EXPECT_TRUE(is_blue(colour_at(out(), 3.7, 20, 100, 100, 60))) << "the screen playing on";
  EXPECT_TRUE(is_green(colour_at(out(), 5.5, 20, 100, 100, 60))) << "the last head after the screen";
  // The head's voice, then the screen's own sound where the timeline has it.
  EXPECT_GT(tone_level_db(out(), 0.5, 2.2, 440), -35);
  EXPECT_GT(tone_level_db(out(), 3.2, 4.2, 1200), -35);
  EXPECT_LT(tone_level_db(out(), 3.2, 4.2, 440), -60) << "the head's voice ended with it";
  EXPECT_THAT(lines, ::testing::Contains("  assemble: pip composite 2/3…"));
  EXPECT_THAT(lines, ::testing::Contains("  assemble: concat 2 composited segment(s) with transitions…"));
}

// The boundaries, gaps and trims around a fold are the timeline's own: the
// card enters as its head, leaves as its visual, and every later boundary
// keeps its gap and transition.
struct FoldCase {
  std::string what;
  std::vector<std::optional<std::string>> overrides;
  std::vector<double> gaps;
  std::vector<std::pair<double, double>> trims;
  double seconds;
  std::vector<double> spans = {};
};

class AssemblyFold : public Assembly, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(AssemblyFold, TakesNoTimeFromTheTimeline) {
  const FoldCase& c = GetParam();
  const std::vector<fs::path> segs = {segment("title", {2, "white"}), segment("head", {2, "red"}),
                                      segment("screen", {3, "blue"}), segment("end", {2, "green"})};
  AssemblyOptions o = lossless();
  o.segment_types = {"screen", "talking_head", "screen", "screen"};
  o.transition_overrides = c.overrides;
  o.gaps = c.gaps;
  o.trims = c.trims;
  o.spans = c.spans;
  run(segs, o);
  EXPECT_NEAR(container_seconds(out()), c.seconds, 0.08);
}

// Title 2, head 2, screen 3, end 2: a fade of 0.4 into the head, slides of
// 0.5 into the screens.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, AssemblyFold,
    ::testing::Values(FoldCase{"crossfades", {}, {}, {}, 7.6},
                      FoldCase{"cut_and_gap_after_the_card", {std::nullopt, std::nullopt, "cut"}, {0, 0, 1.0}, {},
                               9.1},
                      FoldCase{"gap_inside_the_card", {}, {0, 1.0}, {}, 8.6},
                      FoldCase{"trimmed_visual", {}, {}, {{0, 0}, {0, 0}, {0.5, 0.5}, {0, 0}}, 6.6},
                      // The head cut to 1.6 s, the screen held to 3.5 s.
                      FoldCase{"spans_in_the_card", {}, {}, {}, 7.7, {0, 1.6, 3.5, 0}}),
    [](const ::testing::TestParamInfo<FoldCase>& info) { return info.param.what; });

// A talking head followed by one visual of each type, the pair alone: the
// card they fold into is the whole join, and it holds every frame of the
// timeline (head + visual - their crossfade), as the master and the preview
// then do. The head comes as the avatar engine makes it: 25 fps, with its
// speech a little shorter than its picture.
TEST_F(Assembly, ATalkingHeadBeforeOneVisualOfEachTypeHoldsTheTimelinesFrames) {
  const fs::path head = segment("head", {1.4, "red", true, kSize, 25, 440});
  struct Pair {
    std::string type;
    double crossfade;  // the automatic boundary from a talking head (into a blank as into a screen)
    bool sound = true;
  };
  for (const Pair& p : std::vector<Pair>{{"screen", 0.5, false},
                                         {"demo", 0.5},
                                         {"outro", 0.6},
                                         {"clip", 0.4},
                                         {"custom", 0.4},
                                         {"blank", 0.5, false}}) {
    SCOPED_TRACE(p.type);
    const fs::path visual = segment(p.type, {4, "blue", p.sound});
    AssemblyOptions o = lossless();
    o.segment_types = {"talking_head", p.type};
    o.preview_video = out("preview.mp4");
    run({head, visual}, o);
    const long frames = std::lround((1.4 + 4 - p.crossfade) * 30);
    EXPECT_EQ(domain::rendering::testing::video_frames(out()), frames);
    EXPECT_EQ(domain::rendering::testing::video_frames(*o.preview_video), frames);
  }
}

TEST_F(Assembly, HeadsInARowAndAHeadLastStayFullFrame) {
  const fs::path first = segment("first", {2, "red"});
  const fs::path second = segment("second", {3, "green"});
  const fs::path screen = segment("screen", {2, "blue"});
  AssemblyOptions o = lossless();
  o.segment_types = {"talking_head", "talking_head", "screen"};
  run({first, second, screen}, o);
  // first (2), a dissolve of 0.4 into the second head (3), a slide of 0.5
  // into the screen (2) the card spans.
  EXPECT_NEAR(container_seconds(out()), 6.1, 0.08);
  EXPECT_TRUE(is_red(colour_at(out(), 0.5, 224, 34, 60, 29))) << "no card over the first head";
  EXPECT_TRUE(is_green(colour_at(out(), 3.5, 224, 34, 60, 29))) << "the second head in the card";
  EXPECT_TRUE(is_blue(colour_at(out(), 3.5, 20, 100, 100, 60)));

  o.segment_types = {"screen", "talking_head"};
  run({screen, first}, o);
  EXPECT_NEAR(container_seconds(out()), 3.6, 0.08);  // fade of 0.4, nothing merged
  EXPECT_TRUE(is_red(colour_at(out(), 3.0, 20, 100, 100, 60)));
}

TEST_F(Assembly, HideWindowsTakeTheCardAwayWhileTheVoiceRunsOn) {
  const fs::path head = segment("head", {10, "red"});
  const fs::path screen = segment("screen", {1, "blue", false});
  AssemblyOptions o = lossless();
  o.segment_types = {"talking_head", "screen"};
  o.pip_hide = {std::vector<Span>{{3, 6}, {8, 9}}, std::nullopt};
  run({head, screen}, o);
  // The head 10, a slide of 0.5 into the screen (1).
  EXPECT_NEAR(container_seconds(out()), 10.5, 0.08);
  struct Probe {
    double t;
    bool card;
  };
  for (const auto& p : std::vector<Probe>{{1.5, true}, {4.5, false}, {7.0, true}, {8.5, false}, {9.2, true}}) {
    EXPECT_EQ(is_red(colour_at(out(), p.t, 224, 34, 60, 29)), p.card) << p.t;
    EXPECT_GT(mean_volume_db(out(), p.t - 0.2, p.t + 0.2), -30) << p.t;
  }
}

// ---- Audio -------------------------------------------------------------------------

TEST_F(Assembly, MusicBedAndTracks) {
  const std::vector<fs::path> segs = {segment("a", {3, "red", false}), segment("b", {3, "blue", false})};
  const fs::path bed = tone("bed.wav", 2.0, 1000);
  const double bed_level = mean_volume_db(bed, 0.2, 1.8);
  AssemblyOptions o = lossless();
  o.segment_types = {"screen", "screen"};

  o.music = bed;
  auto lines = run(segs, o);
  EXPECT_THAT(lines, ::testing::Contains("  assemble: mixing music bed…"));
  // Looped under the whole 5.5 s, about 18 dB down, the last 3 s faded.
  EXPECT_NEAR(mean_volume_db(out(), 0.5, 2.4), bed_level - 18, 1.0);
  EXPECT_LT(mean_volume_db(out(), 5.0, 5.5), bed_level - 30);

  // Tracks win over the bed. The untrimmed short track loops to the end of
  // its span; the trimmed one plays its source once and stops.
  const fs::path looped = tone("looped.wav", 1.0, 300);
  const fs::path once = tone("once.wav", 1.0, 500);
  AudioTrack loop_track{.id = "loop", .source = looped.string(), .volume_db = -30, .fade_out = 0.0,
                        .duck_under_voice = false};
  AudioTrack trimmed{.id = "trim", .source = once.string(), .volume_db = 0, .fade_out = 0.0,
                     .duck_under_voice = false, .trim_in = 0.25};
  AudioTrack missing{.id = "gone", .source = (dir_ / "nowhere.wav").string()};
  AudioTrack empty{.id = "none", .start_at = 1.0, .end_at = 1.0, .trim_in = 0.5};
  o.audio_tracks = {loop_track, trimmed, missing, empty};
  lines = run(segs, o);
  EXPECT_THAT(lines, ::testing::Contains("  assemble: mixing audio tracks…"));
  EXPECT_THAT(lines, ::testing::Contains("  assemble: dropping audio track gone — source not found: '" +
                                         (dir_ / "nowhere.wav").string() + "'"));
  EXPECT_THAT(lines, ::testing::Contains("  assemble: dropping audio track none — source not found: ''"));
  EXPECT_THAT(lines, Not(::testing::Contains("  assemble: mixing music bed…")));
  EXPECT_NEAR(mean_volume_db(out(), 4.0, 5.0), bed_level - 30, 1.5) << "the loop alone, no bed";
  EXPECT_GT(mean_volume_db(out(), 0.3, 0.6), bed_level - 3) << "the trimmed track at 0 dB";

  // A span minus trims of nothing: its input stays, nothing is heard.
  AudioTrack nothing{.id = "nothing", .source = once.string(), .start_at = 1.0, .end_at = 2.0, .volume_db = 0,
                     .trim_in = 0.5, .trim_out = 0.5};
  o.audio_tracks = {nothing};
  run(segs, o);
  EXPECT_LT(mean_volume_db(out(), 0.0, 5.5), -80);
  EXPECT_NEAR(container_seconds(out()), 5.5, 0.08);
}

// A stream of `file` as stored: each packet's timing, size and digest.
std::string stream_packets(const fs::path& file, const std::string& stream) {
  return domain::rendering::default_capture_runner()({"ffmpeg", "-v", "error", "-i", file.string(), "-map",
                                                      "0:" + stream, "-c", "copy", "-f", "framehash", "-"})
      .output;
}

// The lines with their timings left out.
std::vector<std::string> untimed(std::vector<std::string> lines) {
  for (auto& line : lines) line = std::regex_replace(line, std::regex(R"(\(\d+s\))"), "(s)");
  return lines;
}

struct SoundCase {
  std::string name;
  bool music = false;
  bool track = false;
  bool fades = false;
  bool silent = false;  // the middle segment has no sound
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class AssemblySoundAhead : public Assembly, public ::testing::WithParamInterface<SoundCase> {};

// The sound made beside the picture's pieces is the one mixed after them:
// the same picture and sound packets, the same lines, and the file handed
// over holds that very sound.
TEST_P(AssemblySoundAhead, IsTheSoundMixedAfterThePicture) {
  const SoundCase& c = GetParam();
  const std::vector<fs::path> segs = {segment("a", {1.5, "red"}), segment("b", {2.2, "blue", !c.silent, kSize, 30, 660}),
                                      segment("c", {1.7, "green", true, kSize, 30, 880})};
  AssemblyOptions o = lossless();
  o.segment_types = {"screen", "screen", "outro"};
  if (c.music) o.music = tone("bed.wav", 2.0, 1000);
  if (c.track)
    o.audio_tracks = {AudioTrack{.id = "t", .source = tone("t.wav", 1.0, 300).string(), .volume_db = -6,
                                 .fade_out = 1.0, .duck_under_voice = true}};
  if (c.fades) o.edge_fades = {{0.0, "in", 0.5, "fade"}, {4.1, "out", 0.5, "fade"}};
  const auto after = untimed(run(segs, o, "after.mkv"));

  std::string handed;
  o.on_sound = [&](const fs::path& sound) { handed = stream_packets(sound, "a:0"); };
  const auto beside = untimed(run(segs, o, "beside.mkv"));
  EXPECT_EQ(beside, after);
  EXPECT_EQ(stream_packets(out("beside.mkv"), "v:0"), stream_packets(out("after.mkv"), "v:0"));
  const std::string sound = stream_packets(out("after.mkv"), "a:0");
  EXPECT_FALSE(sound.empty());
  EXPECT_EQ(stream_packets(out("beside.mkv"), "a:0"), sound);
  EXPECT_EQ(handed, sound) << "the sound handed over is not the one delivered";
}

INSTANTIATE_TEST_SUITE_P(Mixes, AssemblySoundAhead,
                         ::testing::Values(SoundCase{"plain"}, SoundCase{"track", false, true},
                                           SoundCase{"bed_and_fades", true, false, true},
                                           SoundCase{"fades", false, false, true},
                                           SoundCase{"silent_segment_under_a_bed", true, false, false, true}),
                         [](const auto& info) { return info.param.name; });

// A picture piece whose estimate fills the encode budget runs alone in it;
// the sound's chain takes no place there, so it is mixed while the pieces
// encode instead of waiting for the budget the join holds. Before, the
// chain waited for a place the join could give back only once the chain
// was done: the join never ended.
TEST_F(Assembly, TheSoundIsMadeWhileThePicturesEncodesFillTheBudget) {
  const std::vector<fs::path> segs = {segment("a", {1.5, "red"}), segment("b", {1.5, "blue", true, kSize, 30, 660})};
  AssemblyOptions o = lossless();
  o.segment_types = {"screen", "outro"};
  std::promise<void> made;
  auto handed = made.get_future();
  o.on_sound = [&](const fs::path&) { made.set_value(); };
  std::thread join([&] {
    // The join's own encodes run within this place, as a render's pieces
    // run within the budget they fill.
    domain::rendering::EncodeSlot whole(domain::rendering::encode_memory_budget());
    run(segs, o);
  });
  const auto limit = base::stretched(std::chrono::seconds(60), base::busy_machine_stretch(8.0));
  if (handed.wait_for(limit) != std::future_status::ready) {
    // Nothing can give the budget back to the waiting chain: end here.
    ADD_FAILURE() << "the sound's chain waited for an encode place while the picture held the budget";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  join.join();
  EXPECT_FALSE(stream_packets(out(), "a:0").empty()) << "the join delivered no sound";
}

// ---- Slots and formats ----------------------------------------------------------------

TEST_F(Assembly, SegmentsAreJoinedAsRenderedWithNothingLeftBesideThem) {
  const std::vector<fs::path> segs = {segment("a", {1, "red"}), segment("b", {1, "blue"})};
  AssemblyOptions o = lossless();
  o.segment_types = {"screen", "outro"};
  const auto lines = run(segs, o);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "  assemble: normalising 2 segment(s)…");
  EXPECT_EQ(lines[1], "  assemble: normalise 1/2 a…");
  EXPECT_EQ(lines[2], "  assemble: normalise 2/2 b…");
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(  assemble: normalise done \(\d+s\))"))) << lines[3];
  EXPECT_EQ(lines[4], "  assemble: concat 2 composited segment(s) with transitions…");
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(  assemble: concat done \(\d+s\))"))) << lines.back();
  // The join fits the segments itself: no normalised copy is kept beside them.
  for (const auto& folder : {"a", "b"}) {
    for (const auto& e : fs::directory_iterator(dir_ / "work" / folder)) {
      EXPECT_EQ(e.path().filename(), "segment.mp4") << e.path();
    }
  }
  o.resolution = "256x144";
  run(segs, o);
  EXPECT_EQ(probe(out(), "v:0", "stream=width"), "256");
}

TEST_F(Assembly, IntermediateFormatFollowsTheFrameHeight) {
  const fs::path seg = segment("a", {0.4, "red"});
  struct Case {
    std::string resolution;
    std::string pix_fmt;
  };
  for (const auto& c : std::vector<Case>{{"1920x1080", "yuv444p"}, {"3840x2160", "yuv420p"}}) {
    AssemblyOptions o = lossless();
    o.resolution = c.resolution;
    run({seg}, o);
    EXPECT_EQ(probe(out(), "v:0", "stream=pix_fmt"), c.pix_fmt) << c.resolution;
  }
  AssemblyOptions aac;
  aac.resolution = kSize;
  run({seg}, aac, "preview.mp4");
  EXPECT_EQ(probe(out("preview.mp4"), "a:0", "stream=codec_name,sample_rate,channels"), "aac\n44100\n2");
}

}  // namespace
}  // namespace marketing
