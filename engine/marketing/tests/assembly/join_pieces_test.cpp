// The crossfade join in pieces: the layout of its pieces, a master that
// matches the one-graph join of the same segments normalised one by one, and
// a memory peak that does not grow with the number of scenes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <regex>

#include <nlohmann/json.hpp>
#include <set>

#include "marketing/assembly.h"
#include "domain/rendering/edge_fades.h"
#include "domain/rendering/executors.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/process_runners.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "domain/timeline/positions.h"
#include "support/tree_memory.h"

namespace marketing {
namespace {

using domain::rendering::testing::container_seconds;
using domain::rendering::testing::expect_beeps_on_flashes;
using domain::rendering::testing::flash_times;
using domain::rendering::testing::must_run;
using domain::rendering::testing::TempDir;
using domain::rendering::testing::video_frames;
using ::testing::DoubleNear;
using ::testing::ElementsAre;

}  // namespace

void PrintTo(const JoinPiece& p, std::ostream* os) {
  *os << "[" << p.first_frame << ", " << p.end_frame << ") of " << p.from << "-" << p.to;
}

namespace {

struct PieceCase {
  const char* name;
  std::vector<double> durations;
  std::vector<std::optional<std::string>> overrides;
  std::vector<double> gaps;
  std::vector<JoinPiece> want;
};

TEST(JoinPieces, EachInputAloneOrOneRunOfOverlapsCoversTheChainOnce) {
  // Every input plays all its frames where the timeline lays it: a
  // crossfade of 0.5 s blends 15 frames, and a joined timeline of 5 s holds
  // 150 frames. The one-graph join played no last frame of an input a
  // crossfade entered, and an input cut in after one came a frame early.
  const std::vector<PieceCase> cases = {
      {"crossfades", {2.0, 2.0, 2.0}, {}, {}, {{0, 45, 0, 0}, {45, 60, 0, 1}, {60, 90, 1, 1}, {90, 105, 1, 2},
                                               {105, 150, 2, 2}}},
      {"a cut keeps both whole", {2.0, 2.0, 2.0}, {std::nullopt, "cut"}, {},
       {{0, 45, 0, 0}, {45, 60, 0, 1}, {60, 105, 1, 1}, {105, 165, 2, 2}}},
      {"a gap fades from its black", {2.0, 2.0}, {}, {1.0}, {{0, 75, 0, 0}, {75, 90, 0, 1}, {90, 135, 1, 1}}},
      // The middle scene is shorter than its two crossfades: three inputs
      // meet, and the overlaps become one piece.
      {"overlapping crossfades", {2.0, 0.6, 2.0}, {}, {}, {{0, 45, 0, 0}, {45, 63, 0, 2}, {63, 108, 2, 2}}},
  };
  for (const auto& c : cases) {
    std::vector<XfadeInput> inputs;
    for (double d : c.durations) inputs.push_back({d, "screen"});
    const auto pieces = _plan_join_pieces(inputs, 0.5, c.overrides, c.gaps, {}, 0.0);
    EXPECT_EQ(pieces, c.want) << c.name;
  }
}

// A segment folder per scene, as the renderer leaves them.
fs::path segment(const fs::path& root, std::size_t index, const std::string& video, const std::string& audio) {
  const fs::path folder = root / ("scene_" + std::to_string(index));
  fs::create_directories(folder);
  const fs::path out = folder / "segment.mp4";
  std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", video};
  if (!audio.empty()) argv.insert(argv.end(), {"-f", "lavfi", "-i", audio, "-shortest"});
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
  must_run(argv);
  return out;
}

double psnr_average(const fs::path& a, const fs::path& b) {
  const auto result = must_run({"ffmpeg", "-hide_banner", "-i", a.string(), "-i", b.string(), "-lavfi",
                                "[0:v]setpts=N[a];[1:v]setpts=N[b];[a][b]psnr", "-f", "null", "-"});
  std::smatch m;
  const std::regex average("average:([0-9.]+|inf)");
  if (!std::regex_search(result.error, m, average)) ADD_FAILURE() << result.error;
  return m.empty() || m[1] == "inf" ? 1000.0 : std::stod(m[1]);
}

// The master of one encode per piece, straight from the segments as rendered
// with the fades burned in, against the join as it was made before: every
// segment normalised by an encode of its own, one graph, a fade pass.
TEST(JoinPieces, MasterMatchesTheOneGraphJoinOfTheSameSegments) {
  TempDir dir;
  const std::string tone = "sine=f=440:r=44100";
  const std::vector<fs::path> segments = {
      segment(dir.path(), 0, "color=c=navy:s=320x240:r=25:d=2,drawbox=x=t*80:y=60:w=80:h=40:c=yellow:t=fill",
              tone + ":d=2"),
      segment(dir.path(), 1, "smptehdbars=s=320x180:r=30:d=1.5", ""),
      segment(dir.path(), 2, "color=c=darkgreen:s=160x90:r=30:d=2.5,drawbox=x=t*30:y=30:w=30:h=20:c=white:t=fill",
              tone + ":d=2.5"),
      segment(dir.path(), 3, "color=c=darkred:s=320x180:r=30:d=2,drawbox=x=20:y=t*40:w=60:h=60:c=cyan:t=fill",
              tone + ":d=2"),
  };
  AssemblyOptions options;
  options.resolution = "320x180";
  options.segment_types = {"screen", "demo", "screen", "outro"};
  options.transition_duration = 0.5;
  options.transition_overrides = {std::nullopt, "cut", "fade:0.4"};
  options.gaps = {0.0, 0.5, 0.0};
  options.trims = {{0.0, 0.0}, {0.0, 0.0}, {0.2, 0.3}, {0.0, 0.0}};
  options.lead_gap = 0.3;
  options.audio_codec = "flac";
  // From black at the start; one window across the first crossfade, so two
  // pieces share it; one before the gap; one to black at the end.
  options.edge_fades = {{0.0, "in", 0.5, "fade"},
                        {2.0, "in", 0.6, "circleopen"},
                        {3.0, "out", 0.3, "slideleft"},
                        {6.7, "out", 0.6, "fadeblack"}};
  const fs::path master = dir / "out" / "master.mkv";
  assemble(segments, master, options);

  // The join as it was made before: each segment normalised by an encode of
  // its own (fitted, 30 fps, silence for a silent one), then one graph, each
  // laid by its own length (the normalised file's is its sound's, which the
  // AAC encoder padded). An input a crossfade enters has its last frame
  // doubled: the graph's rate lock drops the last frame of such an input,
  // which the join in pieces plays, and drops the copy instead. So has the
  // first, behind the lead gap: the graph's lock drops its last frame there
  // too, and the join in pieces holds its last frame to the 2.3 s (69
  // frames) the timeline lays it for.
  std::vector<XfadeInput> inputs;
  std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error"};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const fs::path normalised = dir / ("normalised_" + std::to_string(i) + ".mkv");
    std::vector<std::string> encode{"ffmpeg", "-y", "-loglevel", "error", "-i", segments[i].string()};
    const bool silent = !domain::rendering::_has_audio(segments[i]);
    const bool crossfaded =
        i > 0 ? options.transition_overrides[i - 1] != "cut" : options.lead_gap > 0;
    if (silent) {
      encode.insert(encode.end(), {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=44100:d=" +
                                                            std::to_string(domain::rendering::_duration(segments[i]) + 0.1)});
    }
    encode.insert(encode.end(), {"-vf", "scale=320:180:force_original_aspect_ratio=decrease,"
                                        "pad=320:180:(ow-iw)/2:(oh-ih)/2,setsar=1" +
                                            std::string(crossfaded ? ",tpad=stop=1:stop_mode=clone" : "")});
    if (silent) encode.insert(encode.end(), {"-map", "0:v", "-map", "1:a", "-shortest"});
    encode.insert(encode.end(), {"-r", "30", "-fps_mode", "cfr", "-c:v", "libx264", "-crf", "16", "-preset", "slow",
                                 "-pix_fmt", "yuv444p", "-c:a", "flac", "-ar", "44100", "-ac", "2",
                                 normalised.string()});
    must_run(encode);
    inputs.push_back({domain::rendering::_duration(segments[i]), options.segment_types[i]});
    argv.insert(argv.end(), {"-i", normalised.string()});
  }
  const std::string graph = _build_xfade_filtergraph(inputs, options.transition_duration, options.transition_overrides,
                                                     options.gaps, options.trims, options.lead_gap);
  const fs::path reference = dir / "reference.mkv";
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[vout]", "-map", "[aout]", "-c:v", "libx264", "-crf",
                           "16", "-preset", "slow", "-pix_fmt", "yuv444p", "-c:a", "flac", "-ar", "44100",
                           reference.string()});
  must_run(argv);
  // ...and the fades burned into that master by a pass of their own.
  const fs::path faded = dir / "faded.mkv";
  domain::rendering::_apply_edge_fades(reference, faded, options.edge_fades);

  EXPECT_EQ(video_frames(master), video_frames(faded));
  EXPECT_GE(psnr_average(master, faded), 50.0);
  // The master's sound ends with its picture; the old join's ran on by what
  // the encoder padded each segment's sound with.
  EXPECT_NEAR(container_seconds(master), video_frames(master) / 30.0, 0.0015);
}

// The options of a join of 64x36 scenes of `types` in pieces kept in
// `dir`/pieces, its sound lossless, its preview picture in `dir`/out and its
// sound made beside the pieces, as a render whose picture nothing changes
// after the assembly makes it.
AssemblyOptions joined_in_pieces(const fs::path& dir, std::vector<std::string> types) {
  AssemblyOptions options;
  options.resolution = "64x36";
  options.segment_types = std::move(types);
  options.audio_codec = "flac";
  options.audio_sample_rate = 24000;
  options.preview_video = dir / "out" / "preview.mp4";
  options.piece_store = dir / "pieces";
  options.on_sound = [](const fs::path&) {};
  return options;
}

// Thirty-two short scenes joined in pieces, most of which hold a number of
// frames whose length is no whole number of milliseconds: every frame of
// the master and of its preview plays at n/30 s, and the last scene's flash
// is seen when its beep is heard. Laid by the lengths their files state, the
// pieces fell a millisecond behind the sound every two or three.
TEST(JoinPieces, EveryFrameKeepsItsTimeOverManyPieces) {
  TempDir dir;
  std::vector<fs::path> segments;
  for (std::size_t i = 0; i < 31; ++i) {
    const std::string colour = "0x" + std::to_string(102030 + 2222 * i);
    segments.push_back(segment(dir.path(), i, "color=c=" + colour + ":s=64x36:r=30:d=0.7", ""));
  }
  // A white frame at 0.5 s of the last scene, under a beep from 0.5 s.
  segments.push_back(segment(dir.path(), 31, domain::rendering::testing::flashing_picture("64x36", 1.5),
                             domain::rendering::testing::beeping_sound(1.5)));
  AssemblyOptions options = joined_in_pieces(dir.path(), std::vector<std::string>(segments.size(), "clip"));
  options.transition_duration = 0.2;
  const fs::path master = dir / "out" / "master.mkv";
  assemble(segments, master, options);

  // Each scene starts 15 frames (0.7 s less the crossfade) after the one
  // before: the last at frame 31 x 15 = 465, and it plays all its 45.
  const double flash = (465 + 15) / 30.0;
  for (const auto& [video, tolerance] : {std::pair{master, 0.0005}, {*options.preview_video, 0.00001}}) {
    SCOPED_TRACE(video.filename().string());
    EXPECT_EQ(domain::rendering::testing::expect_frames_on_the_clock(video, tolerance), 465u + 45u);
    EXPECT_THAT(flash_times(video), ElementsAre(DoubleNear(flash, tolerance + 1e-9)));
  }
  expect_beeps_on_flashes(master, 1, 0.005);
}

// A media card's segment as its renderer makes it from a video of `picture`
// with its own `sound`.
fs::path media_card(const fs::path& root, std::size_t index, const std::string& picture, const std::string& sound) {
  const fs::path folder = root / ("scene_" + std::to_string(index));
  fs::create_directories(folder);
  const fs::path source = domain::rendering::testing::make_video_with_sound(folder / "source.mp4", picture, sound);
  return domain::rendering::FFmpegArtifactExecutor().media_card(source, folder / "segment.mp4", 0.0);
}

struct CardSoundCase {
  const char* name;
  std::string card_rate;  // of the cards' pictures
  int sample_rate;        // of the cards' sounds
  bool head = false;      // a talking head folded over the flash card
  // Where the timeline lays the first flash: 1.1 + 2 + 2 + 2 + 0.5 less
  // two crossfades of 0.4 (none when every boundary is a cut).
  std::optional<double> first_flash = std::nullopt;
  double transition = 0.4;  // 0: every boundary a cut, joined in one encode
};

void PrintTo(const CardSoundCase& c, std::ostream* os) { *os << c.name; }

class CardsWithSound : public ::testing::TestWithParam<CardSoundCase> {};

// The preview as the render makes it, by its own command: the assembly's
// picture under the master's sound in AAC.
fs::path delivered_preview(const AssemblyOptions& options, const fs::path& master) {
  const fs::path preview = master.parent_path() / "delivered.mp4";
  domain::rendering::FFmpegAssemblyExecutor().render_preview_from(*options.preview_video, master, preview);
  return preview;
}

// A title, media cards whose videos have their own AAC sound (each decodes
// to a few milliseconds more than its picture), then a card that flashes
// under a beep each second, joined by crossfades and cuts: every beep is
// heard with its flash in the master and the preview, and their sound ends
// with their picture. The join laid each card's sound by its decoded
// length: the beeps came 5 ms later per card (20 ms at 44.1 kHz) and as
// much as a frame early where the picture's crossfade started on the frame
// after the sound's. Inside a talking head's card the visual's sound
// started up to half a frame from its picture. A card entered by a
// crossfade lost its last frame, and the one cut in after it came a frame
// before the timeline's time.
TEST_P(CardsWithSound, EveryBeepIsHeardWithItsFlash) {
  const CardSoundCase& c = GetParam();
  TempDir dir;
  std::vector<fs::path> segments{segment(dir.path(), 0, "color=c=navy:s=64x36:r=30:d=1.1", "")};
  std::vector<std::string> types{"screen"};
  for (int k = 0; k < (c.head ? 1 : 3); ++k) {
    segments.push_back(media_card(dir.path(), segments.size(), "testsrc2=s=64x36:r=" + c.card_rate + ":d=2",
                                  "sine=f=330:r=" + std::to_string(c.sample_rate) + ":d=2"));
    types.push_back("clip");
  }
  if (c.head) {
    // Its crossfade into the flash card starts 1.05 s in: between frames.
    segments.push_back(segment(dir.path(), segments.size(), "color=c=red:s=64x36:r=25:d=1.45",
                               "sine=f=220:r=48000:d=1.45"));
    types.push_back("talking_head");
  }
  segments.push_back(media_card(dir.path(), segments.size(), domain::rendering::testing::flashing_picture("64x36", 3),
                                domain::rendering::testing::beeping_sound(3)));
  types.push_back("clip");
  AssemblyOptions options = joined_in_pieces(dir.path(), types);
  options.transition_overrides = {std::nullopt, "cut", std::nullopt, "cut"};
  options.transition_duration = c.transition;
  const fs::path master = dir / "out" / "master.mkv";
  assemble(segments, master, options);
  const fs::path preview = delivered_preview(options, master);

  const long frames = video_frames(master);
  if (c.first_flash) {
    EXPECT_THAT(flash_times(master), ElementsAre(DoubleNear(*c.first_flash, 0.0005), DoubleNear(*c.first_flash + 1, 0.0005),
                                                 DoubleNear(*c.first_flash + 2, 0.0005)));
  }
  expect_beeps_on_flashes(master, 3, 0.002);
  expect_beeps_on_flashes(preview, 3, 0.002);
  EXPECT_NEAR(domain::rendering::testing::decoded_sound_seconds(master), frames / 30.0, 0.001)
      << "the master's sound does not end with its picture";
  EXPECT_NEAR(std::stod(domain::rendering::testing::probe(preview, "a:0", "stream=duration")), frames / 30.0, 0.001)
      << "the preview's sound does not end with its picture";
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardsWithSound,
    ::testing::Values(CardSoundCase{"at_30_fps", "30", 48000, false, 6.8},
                      CardSoundCase{"at_24_fps", "24", 44100, false, 6.8},
                      // Each card's container states 2.002 s for its 60 frames.
                      CardSoundCase{"at_29_97_fps", "30000/1001", 48000, false, 6.8},
                      CardSoundCase{"cut_one_after_another", "30000/1001", 44100, false, 7.6, 0.0},
                      CardSoundCase{"a_talking_head_folded_over_the_flash_card", "30", 48000, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A media card's segment as its renderer makes it for a scene of `seconds`
// (its clip's last frame held, then cut there) from a video of `picture`
// whose `sound` may run longer, as most recordings' does by a few
// milliseconds; `sound` "" for a video without one.
fs::path card_of_length(const fs::path& root, std::size_t index, const std::string& picture, const std::string& sound,
                        double seconds) {
  const fs::path folder = root / ("scene_" + std::to_string(index));
  fs::create_directories(folder);
  std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", picture};
  if (!sound.empty()) argv.insert(argv.end(), {"-f", "lavfi", "-i", sound, "-c:a", "aac"});
  const fs::path source = folder / "source.mp4";
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", source.string()});
  must_run(argv);
  const std::string d = std::to_string(seconds);
  return domain::rendering::FFmpegArtifactExecutor().media_card(
      source, folder / "segment.mp4", seconds,
      "tpad=stop_mode=clone:stop_duration=" + d + ",trim=duration=" + d + ",setpts=PTS-STARTPTS");
}

struct TimelineCase {
  const char* name;
  bool cuts;  // every boundary a cut (joined in one encode), else crossfades of 0.4 s
};

void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }

class ScenesOnTheTimeline : public ::testing::TestWithParam<TimelineCase> {};

// Seven media cards of 1.01 s (a 1.0 s picture whose sound runs 1.01 s, as
// the save measures such a clip), then a silent card flashing once a second
// under an audio track of beeps placed where the timeline starts that card,
// as the editor places it: every flash is seen on the frame the timeline
// gives it and heard with its beep, and the master lasts the timeline's
// frames, in the master and the preview. Each card played its own 31 frames
// (its picture held to 1.01 s, cut on the frame after): the flash card came
// 5 frames late at seven cards, the track in whole milliseconds fell
// between frames.
TEST_P(ScenesOnTheTimeline, EveryFlashAndPlacedBeepLandsOnTheTimelinesFrame) {
  const TimelineCase& c = GetParam();
  TempDir dir;
  nlohmann::json scenes = nlohmann::json::array();
  std::vector<fs::path> segments;
  std::vector<double> spans;
  for (std::size_t k = 0; k < 7; ++k) {
    segments.push_back(card_of_length(dir.path(), k, "testsrc2=s=64x36:r=30:d=1", "sine=f=330:r=48000:d=1.01", 1.01));
    spans.push_back(1.01);
  }
  segments.push_back(card_of_length(dir.path(), 7, domain::rendering::testing::flashing_picture("64x36", 3), "", 3.0));
  spans.push_back(3.0);
  for (std::size_t k = 0; k < segments.size(); ++k) {
    scenes.push_back({{"id", "s" + std::to_string(k)}, {"type", "media_card"}, {"duration", spans[k]}});
    if (c.cuts) scenes.back()["transition_out"] = "cut";
  }
  const double start = domain::timeline::compute_scene_starts(scenes).at("s7");
  const double length = domain::timeline::timeline_duration(scenes);
  const fs::path beeps = dir / "beeps.wav";
  must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", domain::rendering::testing::beeping_sound(3),
            beeps.string()});

  AssemblyOptions options = joined_in_pieces(dir.path(), std::vector<std::string>(segments.size(), "clip"));
  options.spans = spans;
  options.transition_duration = c.cuts ? 0.0 : 0.4;
  options.audio_tracks = {AudioTrack{.id = "beeps", .source = beeps.string(), .start_at = start, .end_at = start + 3,
                                     .volume_db = 0, .fade_out = 0.0, .duck_under_voice = false}};
  const fs::path master = dir / "out" / "master.mkv";
  assemble(segments, master, options);
  const fs::path preview = delivered_preview(options, master);

  const long first = std::lround(start * 30) + 15;
  for (const fs::path& file : {master, preview}) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(video_frames(file), std::lround(length * 30));
    EXPECT_THAT(flash_times(file), ElementsAre(DoubleNear(first / 30.0, 0.0005), DoubleNear((first + 30) / 30.0, 0.0005),
                                               DoubleNear((first + 60) / 30.0, 0.0005)));
    expect_beeps_on_flashes(file, 3, 0.002);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ScenesOnTheTimeline,
                         ::testing::Values(TimelineCase{"cut_one_after_another", true},
                                           TimelineCase{"crossfaded", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LateSoundCase {
  const char* name;
  double late;     // seconds the card's sound starts after its picture (< 0: before it)
  double trim_in;  // the card's trim
  bool cut = false;  // entered by a cut, else by a crossfade
  bool head = false;  // a talking head before it, folded over it as a card
};

void PrintTo(const LateSoundCase& c, std::ostream* os) { *os << c.name; }

class CardSoundStart : public ::testing::TestWithParam<LateSoundCase> {};

// A title, then a card flashing once a second under its own beeps, entered
// by a crossfade (a cut where it is trimmed, so that no flash blends), or
// under a talking head's card: each beep is heard with its flash in the
// master and the preview, whether the card's sound starts after its picture
// (silence before it), its picture after its sound, or a trim starts it
// between two frames. A late sound was counted from its first sample, heard 157 ms
// early; a trim of 0.35 s was heard from 0.35 s under the frame of 0.367 s.
TEST_P(CardSoundStart, EachBeepIsHeardWithItsFlash) {
  const LateSoundCase& c = GetParam();
  TempDir dir;
  std::vector<fs::path> segments{segment(dir.path(), 0, "color=c=navy:s=64x36:r=30:d=1.1", "")};
  std::vector<std::string> types{"screen", "clip"};
  if (c.head) {
    segments.push_back(segment(dir.path(), 1, "color=c=red:s=64x36:r=30:d=1.45", "sine=f=220:r=48000:d=1.45"));
    types.insert(types.begin() + 1, "talking_head");
  }
  const fs::path folder = dir / ("scene_" + std::to_string(segments.size()));
  fs::create_directories(folder);
  const fs::path source = domain::rendering::testing::make_video_with_late_stream(
      folder / "source.mp4", domain::rendering::testing::flashing_picture("64x36", 3),
      domain::rendering::testing::beeping_sound(3), c.late);
  segments.push_back(domain::rendering::FFmpegArtifactExecutor().media_card(source, folder / "segment.mp4", 0.0));
  AssemblyOptions options = joined_in_pieces(dir.path(), types);
  options.transition_duration = 0.4;
  options.trims = std::vector<std::pair<double, double>>(segments.size(), {0.0, 0.0});
  options.trims.back().first = c.trim_in;
  if (c.cut) options.transition_overrides = {"cut"};
  const fs::path master = dir / "out" / "master.mkv";
  assemble(segments, master, options);
  for (const fs::path& file : {master, delivered_preview(options, master)}) expect_beeps_on_flashes(file, 3, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Starts, CardSoundStart,
                         ::testing::Values(LateSoundCase{"sound_starting_late", 0.2, 0.0},
                                           LateSoundCase{"picture_starting_late", -0.2, 0.0},
                                           LateSoundCase{"sound_starting_late_under_a_talking_head", 0.2, 0.0, false, true},
                                           LateSoundCase{"trimmed_between_frames", 0.0, 0.35, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// For its life, the calling thread and every process it starts run on one
// core of those it had.
class OnOneCore {
 public:
  OnOneCore() {
    CPU_ZERO(&had_);
    EXPECT_EQ(::sched_getaffinity(0, sizeof had_, &had_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &had_)) {
        CPU_SET(cpu, &one);
        break;
      }
    EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  }
  ~OnOneCore() { ::sched_setaffinity(0, sizeof had_, &had_); }
  OnOneCore(const OnOneCore&) = delete;
  OnOneCore& operator=(const OnOneCore&) = delete;

 private:
  cpu_set_t had_;
};

long long assembly_peak_kib(std::size_t scenes) {
  TempDir dir;
  std::vector<fs::path> segments;
  for (std::size_t i = 0; i < scenes; ++i) {
    // Title cards: a different colour and a moving caption per scene.
    const std::string colour = std::vector<std::string>{"navy", "darkred", "darkgreen", "purple"}[i % 4];
    segments.push_back(segment(dir.path(), i,
                               "color=c=" + colour + ":s=480x270:r=30:d=2,drawbox=x=t*60:y=100:w=120:h=40:c=white:t=fill",
                               "sine=f=" + std::to_string(300 + 20 * i) + ":r=44100:d=2"));
  }
  AssemblyOptions options;
  options.resolution = "480x270";
  options.segment_types.assign(scenes, "screen");
  options.transition_duration = 0.5;
  options.audio_codec = "flac";
  const fs::path master = dir / "out" / "master.mkv";
  // Private memory: what the join holds. The resident pages of ffmpeg's own
  // libraries (about 45 MiB of each process) follow the machine's memory
  // pressure, which once read a short join 17 MiB low on a busy machine and
  // made the comparison see growth that was not there.
  const long long peak = qtest::peak_tree_private_kib(getpid(), [&] {
    OnOneCore one_core;
    assemble(segments, master, options);
  });
  // Every scene is there: 2 s each (a frame more where the tone outlasts
  // the picture), less one crossfade and the frame it drops per boundary.
  const long frames = video_frames(master);
  EXPECT_GE(frames, static_cast<long>(scenes * 60 - (scenes - 1) * 16)) << scenes << " scenes";
  EXPECT_LE(frames, static_cast<long>(scenes * 61 - (scenes - 1) * 15)) << scenes << " scenes";
  return peak;
}

// What is compared is growth with the scene count, so both joins run their
// pieces one at a time, on one core: side by side, the peak also moved with
// whether two encodes happened to peak together, which a long project on a
// loaded machine does far more often than a short one (3 scenes 177 MiB
// against 30 scenes 336 MiB on two busy cores). How many encodes run side
// by side is bounded by the cores, which the side-by-side tests check.
TEST(JoinPieces, ThirtyScenesJoinInTheMemoryOfAFew) {
  {
    OnOneCore one_core;
    ASSERT_EQ(domain::rendering::side_by_side_encodes(), 1u);
  }
  const std::size_t few = 3;
  const long long small = assembly_peak_kib(few);
  const long long thirty = assembly_peak_kib(30);
  RecordProperty("peak_kib_few", std::to_string(small));
  RecordProperty("peak_kib_30", std::to_string(thirty));
  std::printf("join tree private peak: %zu scenes %lld KiB, 30 scenes %lld KiB\n", few, small, thirty);
  // What may grow is one more input's buffers per scene where the pieces are
  // joined (about 1.3 MiB per scene here); a decoded frame at this size alone
  // is 0.4 MiB, so a join holding a few frames per scene fails.
  const long long per_added_scene_kib = (thirty - small) / static_cast<long long>(30 - few);
  EXPECT_LE(per_added_scene_kib, 2048) << few << " scenes: " << small << " KiB, 30 scenes: " << thirty << " KiB";
}

}  // namespace
}  // namespace marketing
