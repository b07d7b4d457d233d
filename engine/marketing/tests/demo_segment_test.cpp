/*
 * Checks how a recorded browser session becomes a segment of exact size and length. The first
 * tests compare the escaping, filter text, command line and cut ranges as plain values; the
 * fixture's tests then make small recordings, run webm_to_segment on them and measure the results.
 * The two halves depend on each other: the escaping is pinned as text and also compared with what
 * drawtext really draws, and the range rules explain why a flash is cut while a fully white page
 * stays.
 */
#include "marketing/demo_segment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "marketing/captions/caption_burn.h"
#include "marketing/output_checks.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "support/temp_dir.h"

namespace marketing {
namespace {

using ::testing::ElementsAre;

// The text passes two parsers, the filter graph's and the filter's own options. A colon matters to
// the second, so it needs two backslashes in the result, and a literal backslash needs four.
// Brackets, commas and semicolons matter to the graph only and take one. An apostrophe becomes a
// typographic one instead of being escaped, and the percent sign stays bare because the filter is
// built with expansion=none.
TEST(DemoSegmentRules, CaptionEscaping) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{"Save 50%: now", "Save 50%\\\\: now"},
                                         {"it's", "it\u2019s"},
                                         {"a\\b", "a\\\\\\\\b"},
                                         {"[x], y; z", "\\[x\\]\\, y\\; z"},
                                         {"one\r\ntwo\rthree\nfour", "one\ntwo\nthree\nfour"},
                                         {"plain \"quoted\"", "plain \"quoted\""}})
    EXPECT_EQ(_escape_drawtext(c.in), c.out) << c.in;
}

TEST(DemoSegmentRules, FiltersAndCommand) {
  struct Case {
    std::optional<double> crop;
    std::optional<std::string> caption;
    const char* filter;
  };
  // Without a crop the picture is fitted and padded; with one it covers the frame and is cut
  // around that share of its width. A 1920x1080 picture scaled to 1920 high is about 3413 wide:
  // 0.3 puts the centre at 1024 and the left edge at 484. For 1.0 the edge would be 2873 and is
  // held at 2333, the last position that fits. A crop of -2.0 is first raised to 0.0.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt,
       "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30,"
       "tpad=stop_mode=clone:stop_duration=12.00"},
      {0.3, std::nullopt,
       "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920:max(0\\,min(iw-1080\\,0.3*iw-1080/2)):"
       "max(0\\,min(ih-1920\\,(ih-1920)/2)),setsar=1,fps=30,tpad=stop_mode=clone:stop_duration=12.00"},
      {-2.0, std::nullopt,
       "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920:max(0\\,min(iw-1080\\,0.0*iw-1080/2)):"
       "max(0\\,min(ih-1920\\,(ih-1920)/2)),setsar=1,fps=30,tpad=stop_mode=clone:stop_duration=12.00"},
      {1.0, std::string("50%: it's"),
       "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920:max(0\\,min(iw-1080\\,1.0*iw-1080/2)):"
       "max(0\\,min(ih-1920\\,(ih-1920)/2)),setsar=1,fps=30,tpad=stop_mode=clone:stop_duration=12.00,"
       "drawtext=expansion=none:text=50%\\\\: it\u2019s:fontcolor=white:fontsize=h/22:box=1:boxcolor=black@0.55:"
       "boxborderw=18:x=(w-text_w)/2:y=h-text_h-h*0.07"},
  };
  for (const auto& c : cases) {
    const bool portrait = c.crop.has_value();
    EXPECT_EQ(build_demo_segment_filter(portrait ? 1080 : 1920, portrait ? 1920 : 1080, 30, 12.0, c.caption, c.crop),
              c.filter);
  }
  // The seek comes after the input and is written with three decimals. In that place ffmpeg
  // applies it to the filtered stream, so it also counts the held last frame.
  const auto with_seek = build_demo_segment_cmd("in.webm", "out.mp4", 1920, 1080, 30, 12.0, std::nullopt,
                                                std::nullopt, 1.2345, std::string("ffmpeg"));
  EXPECT_EQ(std::vector<std::string>(with_seek.begin(), with_seek.begin() + 8),
            (std::vector<std::string>{"ffmpeg", "-y", "-v", "error", "-i", "in.webm", "-ss", "1.234"}));
  // Index 9 is the filter text, which is not compared here; the list continues at index 10.
  EXPECT_EQ(with_seek[8], "-vf");
  EXPECT_EQ(std::vector<std::string>(with_seek.begin() + 10, with_seek.end()),
            (std::vector<std::string>{"-t", "12.00", "-an", "-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p",
                                      "-preset", "fast", "out.mp4"}));
  const auto no_seek = build_demo_segment_cmd("in.webm", "out.mp4", 1920, 1080, 30, 9.5, std::nullopt, std::nullopt,
                                              0.0, std::string("ffmpeg"));
  // Without a seek, "-ss" and its value drop out and what follows moves up by two: "-vf" from 8 to
  // 6, the length from 11 to 9.
  EXPECT_EQ(no_seek[6], "-vf");
  EXPECT_EQ(no_seek[9], "9.50");
}

// One ffmpeg for every stage, whatever the stage needs of it: with the tool
// variable set, a plain stage, the captions and the demo segments (with and
// without a caption) all start the configured program; with it unset again,
// all start the one on the search path.
TEST(DemoSegmentRender, EveryStageStartsTheSameFfmpeg) {
  qtest::TempDir dir;
  const fs::path log = dir.path() / "calls.log";
  // Each wrapper logs its own tag and arguments and then becomes the real ffmpeg, so the stages do
  // their work while the log tells which one was started.
  for (const char* tag : {"configured", "onpath"})
    domain::rendering::testing::write_script(dir.path() / tag, "ffmpeg",
                                     "echo '" + std::string(tag) + "' \"$*\" >> '" + log.string() +
                                         "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  const fs::path input = domain::rendering::testing::make_master(dir.path() / "input.mkv", {.seconds = 1.0, .size = "320x180"});
  domain::rendering::testing::ScopedOverlay path(
      "PATH", (dir.path() / "onpath").string() + ":" + base::env::get("PATH").value_or(""));

  struct Case {
    std::string variable;
    const char* expected;
  };
  // A value of blanks alone counts as not set, the same as an empty one.
  const Case cases[] = {{(dir.path() / "configured" / "ffmpeg").string(), "configured"},
                        {"", "onpath"},
                        {"  ", "onpath"}};
  for (const auto& c : cases) {
    domain::rendering::testing::ScopedOverlay tool("HYPERFRAMES_FFMPEG_PATH", c.variable);
    // Starts each case with an empty log, so the calls of the case before cannot satisfy this one.
    fs::remove(log);
    // Two cases expect "onpath"; the length of the variable, 0 or 2, keeps their folders apart.
    const fs::path out = dir.path() / (std::string(c.expected) + std::to_string(c.variable.size()));
    fs::create_directories(out);
    domain::rendering::run_cmd({"ffmpeg", "-v", "error", "-i", input.string(), "-t", "0.2", "-f", "null", "-"});
    captions::CaptionOptions options;
    options.resolution = "320x180";
    captions::add_authored_captions(input, out / "captioned.mkv", {{"Ship it", 0.1, 0.5}}, options);
    webm_to_segment(input, out / "captioned-demo.mp4", "320x180", 25, 1.0, std::string("Look"));
    webm_to_segment(input, out / "demo.mp4", "320x180", 25, 1.0);

    const auto calls = domain::rendering::testing::lines_of(domain::rendering::testing::read_file(log));
    // Each text marks one kind of stage: the plain command, the authored captions, the captioned
    // demo and the padding of a demo segment.
    for (const char* stage : {"-f null", "ass=", "drawtext=", "tpad="})
      EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.starts_with(std::string(c.expected) + " ") && call.find(stage) != std::string::npos;
      })) << c.expected << ": no stage with " << stage << " started it";
    for (const auto& call : calls) EXPECT_TRUE(call.starts_with(std::string(c.expected) + " ")) << call;
  }
}

// The ranges are what is left after the white spans are taken out, in order of time.
TEST(DemoSegmentRules, KeptRangesAroundWhiteSpans) {
  using Ranges = std::vector<std::pair<double, double>>;
  EXPECT_EQ(_kept_ranges({{4.0, 4.5}}, 12.0), (Ranges{{0.0, 4.0}, {4.5, 12.0}}));
  // The spans come unsorted and overlapping: 6 to 7 and 6.5 to 8 join into 6 to 8, and the one at
  // the start leaves no empty range before it.
  EXPECT_EQ(_kept_ranges({{6.0, 7.0}, {0.0, 1.0}, {6.5, 8.0}}, 10.0), (Ranges{{1.0, 6.0}, {8.0, 10.0}}));
  // Nothing is left of a recording that is white throughout, so the caller has to treat an empty
  // list as a case of its own.
  EXPECT_EQ(_kept_ranges({{0.0, 12.0}}, 12.0), Ranges{});
}

// Small recordings, each made by the case that needs it (a quick lossless
// intermediate stands in for the browser's WebM).
class DemoSegmentEncode : public ::testing::Test {
 protected:
  // The graph holds its own sources, so no input file is needed. The check is an EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  fs::path make(const std::string& name, const std::string& graph) {
    const fs::path file = dir_.path() / name;
    auto r = base::run_process({.argv = {"ffmpeg", "-y", "-v", "error", "-filter_complex", graph, "-c:v", "libx264",
                                         "-preset", "ultrafast", "-qp", "0", file.string()}});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return file;
  }
  fs::path in(const std::string& name) { return dir_.path() / name; }
  // A length that cannot be read becomes -1, which no expected length comes near.
  static double length(const fs::path& p) { return domain::rendering::MediaProbeExecutor().duration(p).value_or(-1); }

  qtest::TempDir dir_{"q-demo-segment-"};
};

TEST_F(DemoSegmentEncode, AShortRecordingHoldsItsLastFrameToTheScenesLength) {
  const fs::path out = in("short.mp4");
  // The recording is 9 seconds and the scene 12, so the last 3 seconds are the held frame.
  webm_to_segment(make("short.mkv", "testsrc2=s=320x180:r=30:d=9"), out, "320x180", 30, 12.0, std::string("Ship it: 100%"));
  EXPECT_NEAR(length(out), 12.0, 0.04);
}

TEST_F(DemoSegmentEncode, ARecordingEndingBeforeItsTrimStillFillsTheScene) {
  // Under load the browser may record little beyond the page's settling: the
  // trim then eats into the held frame, which must still cover the scene.
  const fs::path out = in("settled.mp4");
  // The trim of 1.8 s passes the end of the 1.5 s recording, so the whole scene is held frame. The
  // padded stream must reach 3.8 s; holding for just the scene's 2.0 s would end it at 3.5 s.
  webm_to_segment(make("settled.mkv", "testsrc2=s=320x180:r=30:d=1.5"), out, "320x180", 30, 2.0, std::nullopt,
                  std::nullopt, 1.8);
  EXPECT_NEAR(length(out), 2.0, 0.04);
}

TEST_F(DemoSegmentEncode, WhiteFlashesAreCutAndMadeUpForAtTheEnd) {
  const fs::path out = in("flash.mp4");
  // A moving picture with a white flash from 4.0 s to 4.5 s, 12 s long.
  webm_to_segment(make("flash.mkv", "testsrc2=s=320x180:r=30:d=4[a];color=c=white:s=320x180:r=30:d=0.5[b];"
                                    "testsrc2=s=320x180:r=30:d=7.5[c];[a][b][c]concat=n=3:v=1:a=0"),
                  out, "320x180", 30, 12.0);
  // Cutting the flash leaves 11.5 seconds, so half a second has to be added at the end. The
  // tolerance is a little over one frame.
  EXPECT_NEAR(length(out), 12.0, 0.04);
  EXPECT_TRUE(detect_white_flash_spans(out).empty());
  // The copy made before the cut must not stay beside the segment.
  EXPECT_FALSE(fs::exists(in(".flash.pre_excise.mp4")));

  // A page white from start to end is no flash: the segment stays.
  const fs::path white = in("white.mp4");
  webm_to_segment(make("white.mkv", "color=c=white:s=320x180:r=30:d=3"), white, "320x180", 30, 3.0);
  EXPECT_NEAR(length(white), 3.0, 0.04);
  // The detector does report the white span; it is kept because cutting it would leave nothing.
  EXPECT_EQ(detect_white_flash_spans(white).size(), 1u);
}

TEST_F(DemoSegmentEncode, PortraitCropCoversTheFrame) {
  const fs::path out = in("portrait.mp4");
  webm_to_segment(make("wide.mkv", "testsrc2=s=1920x1080:r=30:d=1"), out, "1080x1920", 30, 1.0, std::nullopt, 0.3, 0.2);
  auto r = base::run_process({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=width,height", "-of", "csv=p=0", out.string()}});
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), "1080,1920");
  EXPECT_NEAR(length(out), 1.0, 0.04);
}

// The caption as drawtext draws it from the filter graph, against what it
// draws from a file holding the text as it should read: the same picture.
TEST_F(DemoSegmentEncode, CaptionsReachDrawtextAsWritten) {
  struct Case {
    const char* caption;
    const char* reads;
  };
  const Case cases[] = {
      {"It's \"50%\" off: now", "It\u2019s \"50%\" off: now"},
      {"C:\\path\\n %{pts} \\% %%", "C:\\path\\n %{pts} \\% %%"},
      {"[a], b; c=d", "[a], b; c=d"},
      {"two\r\nlines\nthree", "two\nlines\nthree"},
  };
  const std::string look = ":fontcolor=white:fontsize=18:x=10:y=10";
  // Draws one frame and returns its grey pixels for an exact comparison. Running in the test
  // folder lets the filter name reads.txt without a path, which would need escaping of its own.
  // The filter's messages are checked as well as the exit code, since ffmpeg can exit with 0 after
  // drawtext has failed.
  auto frame = [&](const std::string& filter) {
    auto r = base::run_process({.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=480x120:r=1",
                                         "-vf", filter, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                .cwd = dir_.path(),
                                .merge_stderr = false});
    EXPECT_EQ(r.exit_code, 0) << filter << "\n" << r.error;
    EXPECT_EQ(domain::rendering::filter_failure(r.error), std::nullopt) << filter;
    return r.output;
  };
  for (const auto& c : cases) {
    // Binary mode writes the line breaks as given. The temporary stream closes at the end of this
    // statement, so the text is on disk before ffmpeg reads it.
    std::ofstream(in("reads.txt"), std::ios::binary) << c.reads;
    const std::string drawn = frame("drawtext=expansion=none:text=" + _escape_drawtext(c.caption) + look);
    EXPECT_EQ(drawn, frame("drawtext=expansion=none:textfile=reads.txt" + look)) << c.caption;
    // Two black frames would also be equal, so at least one pixel must be lit.
    EXPECT_NE(drawn.find_first_not_of('\0'), std::string::npos) << c.caption;
  }
}

TEST_F(DemoSegmentEncode, ACaptionWithPercentAndColonIsDrawn) {
  const fs::path recording = make("grey.mkv", "color=c=gray:s=320x180:r=30:d=1");
  webm_to_segment(recording, in("bare.mp4"), "320x180", 30, 1.0);
  webm_to_segment(recording, in("captioned.mp4"), "320x180", 30, 1.0, std::string("Save 50%: it's here"));
  // Measures the strip from y 130 to 170 across the full width. The font is 180/22, about 8
  // pixels, and sits about 13 above the bottom edge, so the text and most of its box fall inside.
  const auto bare = domain::rendering::testing::colour_at(in("bare.mp4"), 0.5, 0, 130, 320, 40);
  const auto captioned = domain::rendering::testing::colour_at(in("captioned.mp4"), 0.5, 0, 130, 320, 40);
  // The differences of the three channels are summed, and the limit of 15 keeps small encoding
  // noise from passing as a caption.
  EXPECT_GT(std::abs(bare[0] - captioned[0]) + std::abs(bare[1] - captioned[1]) + std::abs(bare[2] - captioned[2]), 15);
}

TEST(DemoSegmentRules, AFilterThatFailsIsSeenThoughFfmpegExitsZero) {
  // drawtext's own expansion refuses a "%" not followed by "{": the frame
  // goes through bare and ffmpeg reports success.
  auto r = base::run_process({.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=160x40:r=1:d=1",
                                       "-vf", "drawtext=text=50% off", "-f", "null", "-"},
                              .merge_stderr = false});
  EXPECT_EQ(r.exit_code, 0) << r.error;
  const auto failure = domain::rendering::filter_failure(r.error);
  ASSERT_TRUE(failure.has_value()) << r.error;
  EXPECT_THAT(*failure, ::testing::StartsWith("[Parsed_drawtext_0 @ "));
  // Empty output and a message from a demuxer are not filter failures; only a line that opens with
  // a parsed filter's name counts.
  EXPECT_EQ(domain::rendering::filter_failure(""), std::nullopt);
  EXPECT_EQ(domain::rendering::filter_failure("[matroska,webm @ 0x1] unknown element\n"), std::nullopt);
  // The result starts at the filter's line and keeps what follows, so "x" is dropped and "y"
  // stays.
  EXPECT_EQ(domain::rendering::filter_failure("x\n[Parsed_ass_0 @ 0x2] no font\ny"), "[Parsed_ass_0 @ 0x2] no font\ny");
}

TEST_F(DemoSegmentEncode, AFailedEncodeSaysWhy) {
  try {
    webm_to_segment(in("missing.webm"), in("never.mp4"), "320x180", 30, 2.0);
    FAIL() << "the encode of a missing recording went through";
  } catch (const DemoSegmentError& e) {
    // The message opens with the exit code and then carries ffmpeg's own output, which is where
    // the missing file is named.
    EXPECT_THAT(e.what(), ::testing::StartsWith("ffmpeg demo-video failed (exit 1):\n"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("missing.webm"));
  }
}

}  // namespace
}  // namespace marketing
