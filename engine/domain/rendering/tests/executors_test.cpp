/*
 * Checks the classes and functions that run ffmpeg and ffprobe, in two ways. With a runner passed
 * in, a test captures the argv or supplies fixed output, so command lines, errors and progress
 * text can be compared exactly. With the default runners, the real tools work on small generated
 * masters and the results are probed. Failures surface differently: the ffmpeg executors throw,
 * MediaProbeExecutor answers false or empty, and the free probe functions do one or the other.
 */
#include "domain/rendering/executors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/files.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/progress.h"
#include "media_fixtures.h"

namespace domain::rendering {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Records every command and answers with a fixed exit code.
struct Recorder {
  int code = 0;
  std::vector<Argv> calls;
  // The returned function holds a pointer to this recorder, which must therefore outlive the
  // executor. The code is read at each call, so a test may still set it after making the runner.
  CommandRunner runner() {
    return [this](const Argv& argv) {
      calls.push_back(argv);
      return code;
    };
  }
};

// The call is a function because the executor's methods differ in their parameters; each one
// returns the output path.
struct ArgvCase {
  const char* name;
  std::function<fs::path(const FFmpegArtifactExecutor&)> call;
  Argv expected;
};

TEST(FFmpegArtifactExecutor, RunsTheFixedCommands) {
  // The whole argv is compared, so order counts: -loop and -stream_loop apply to the input that
  // follows them and must stand before its -i. Times given as arguments keep a short form such as
  // 2.0, while those inside a filter have six decimals, so 0.1234567 becomes 0.123457. A
  // background counts as an image unless "video" is passed, and a media_card duration of 0 leaves
  // out -t.
  const ArgvCase cases[] = {
      {"trim",
       [](const auto& x) { return x.trim("in.mp4", "out.mp4", 1.5, 2.0); },
       {"ffmpeg", "-y", "-loglevel", "error", "-ss", "1.5", "-t", "2.0", "-i", "in.mp4", "-c", "copy",
        "out.mp4"}},
      {"hold_tail",
       [](const auto& x) { return x.hold_tail("in.mp4", "out.mp4", 1.25); },
       {"ffmpeg", "-y", "-loglevel", "error", "-i", "in.mp4", "-vf",
        "fps=30,tpad=stop_mode=clone:stop_duration=1.250000", "-pix_fmt", "yuv420p", "out.mp4"}},
      {"hold_tail with rate and format",
       [](const auto& x) { return x.hold_tail("in.mov", "out.mov", 0.1234567, 25, "yuva444p10le"); },
       {"ffmpeg", "-y", "-loglevel", "error", "-i", "in.mov", "-vf",
        "fps=25,tpad=stop_mode=clone:stop_duration=0.123457", "-pix_fmt", "yuva444p10le", "out.mov"}},
      {"transparent_video",
       [](const auto& x) { return x.transparent_video("t.mov", 640, 360, 3.0); },
       {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black@0.0:s=640x360:r=30",
        "-t", "3.0", "-vf", "format=yuva420p,colorchannelmixer=aa=0,format=rgba", "-c:v", "qtrle",
        "-an", "t.mov"}},
      {"pip_card without background",
       [](const auto& x) { return x.pip_card("th.mp4", "card.mov", "[0:v]scale=2:2[v]", "[v]"); },
       {"ffmpeg", "-y", "-loglevel", "error", "-i", "th.mp4", "-filter_complex", "[0:v]scale=2:2[v]",
        "-map", "[v]", "-an", "-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le",
        "card.mov"}},
      {"pip_card over a looped video",
       [](const auto& x) { return x.pip_card("th.mp4", "card.mov", "G", "[v]", fs::path("bg.mp4"), "video"); },
       {"ffmpeg", "-y", "-loglevel", "error", "-i", "th.mp4", "-stream_loop", "-1", "-i", "bg.mp4",
        "-filter_complex", "G", "-map", "[v]", "-an", "-c:v", "prores_ks", "-profile:v", "4",
        "-pix_fmt", "yuva444p10le", "card.mov"}},
      {"pip_card over a looped image",
       [](const auto& x) { return x.pip_card("th.mp4", "card.mov", "G", "[v]", fs::path("bg.png")); },
       {"ffmpeg", "-y", "-loglevel", "error", "-i", "th.mp4", "-loop", "1", "-i", "bg.png",
        "-filter_complex", "G", "-map", "[v]", "-an", "-c:v", "prores_ks", "-profile:v", "4",
        "-pix_fmt", "yuva444p10le", "card.mov"}},
      {"media_card with duration and filter",
       [](const auto& x) { return x.media_card("m.mov", "c.mp4", 4.25, std::string("scale=640:-2")); },
       {"ffmpeg", "-y", "-i", "m.mov", "-t", "4.25", "-vf", "scale=640:-2", "-c:v", "libx264",
        "-preset", "fast", "-crf", "18", "-c:a", "aac", "-b:a", "192k", "c.mp4"}},
      {"media_card whole",
       [](const auto& x) { return x.media_card("m.mov", "c.mp4", 0); },
       {"ffmpeg", "-y", "-i", "m.mov", "-c:v", "libx264", "-preset", "fast", "-crf", "18", "-c:a",
        "aac", "-b:a", "192k", "c.mp4"}},
      {"still_frame",
       [](const auto& x) { return x.still_frame("p.png", "#111827", "1920x1080"); },
       {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=#111827:s=1920x1080:r=1",
        "-frames:v", "1", "p.png"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    const FFmpegArtifactExecutor executor(rec.runner());
    // Each expected command ends with the output path, so its last element is also the path the
    // method must return.
    EXPECT_EQ(c.call(executor), fs::path(c.expected.back())) << c.name;
    // Stops here if nothing was recorded, because the next line reads the first call.
    ASSERT_EQ(rec.calls.size(), 1u) << c.name;
    EXPECT_EQ(rec.calls[0], c.expected) << c.name;
  }
}

TEST(FFmpegArtifactExecutor, FailureCarriesTheCommandAndCode) {
  Recorder rec;
  rec.code = 1;
  const FFmpegArtifactExecutor executor(rec.runner());
  try {
    executor.trim("in.mp4", "out.mp4", 0, 1);
    FAIL();
  } catch (const FFmpegRenderFailed& e) {
    EXPECT_STREQ(e.what(), "FFmpeg render failed with exit code 1");
    EXPECT_EQ(e.returncode(), 1);
    // The exception carries the same argv that the runner received, so a caller can report the
    // command that failed.
    EXPECT_EQ(e.argv(), rec.calls[0]);
  }
  // In a filter string a colon starts the next option and a comma the next filter, so this text
  // would alter the graph if it were put in as a colour.
  EXPECT_THROW(executor.still_frame("p.png", "black:s=9x9,drawbox", "2x2"), FilterValueError);
  EXPECT_EQ(rec.calls.size(), 1u);  // the bad colour never reached ffmpeg
}

TEST(FFmpegArtifactExecutor, AtomicWritesReplaceOnlyAfterSuccess) {
  TempDir dir;
  const fs::path source = testing::make_master(dir / "src.mkv", {.seconds = 1.0});
  const fs::path output = dir / "cut.mkv";
  // Plain text instead of a video, so that reading the file back shows at once whether it was
  // replaced.
  std::ofstream(output) << "previous";
  const FFmpegArtifactExecutor executor;

  // ffmpeg fails: the old output stays and no hidden sibling is left.
  EXPECT_THROW(executor.trim(dir / "missing.mkv", output, 0, 0.5, true), FFmpegRenderFailed);
  EXPECT_EQ(base::read_text(output).value_or(""), "previous");
  // Counts src.mkv and cut.mkv; a leftover temporary file would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A recording runner shows ffmpeg wrote to a hidden sibling keeping the extension.
  Recorder rec;
  // This runner reports success without writing a file, so there is no sibling to move into place.
  // The call must cope with that and leave the old output as it is.
  FFmpegArtifactExecutor(rec.runner()).hold_tail(source, output, 0.5, 30, "yuv420p", true);
  const std::string target = fs::path(rec.calls[0].back()).filename().string();
  EXPECT_EQ(target.rfind(".cut.tmp-", 0), 0u) << target;
  // The name is the 9 characters of ".cut.tmp-", 32 more that vary, and the 4 of ".mkv", 45 in
  // all.
  EXPECT_EQ(target.size(), std::string(".cut.tmp-").size() + 32 + 4);
  // ffmpeg chooses the container from the output name, so the temporary name needs the real
  // extension.
  EXPECT_EQ(fs::path(target).extension(), ".mkv");
  EXPECT_EQ(base::read_text(output).value_or(""), "previous");  // nothing written, nothing moved

  EXPECT_EQ(executor.trim(source, output, 0, 0.5, true), output);
  // The old text has no video stream, so a codec name here shows that the new file has taken its
  // place.
  EXPECT_NE(testing::probe(output, "v:0", "stream=codec_name"), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(FFmpegArtifactExecutor, WritesRealArtifacts) {
  TempDir dir;
  const FFmpegArtifactExecutor executor;
  const fs::path still = executor.still_frame(dir / "p.png", "#111827", "64x36");
  EXPECT_EQ(testing::probe(still, "v:0", "stream=width,height"), "64\n36");
  const fs::path clear = executor.transparent_video(dir / "t.mov", 32, 18, 0.5);
  EXPECT_EQ(testing::probe(clear, "v:0", "stream=codec_name"), "qtrle");
  const fs::path source = testing::make_master(dir / "src.mp4", {.seconds = 1.0, .channels = 0});
  const fs::path held = executor.hold_tail(source, dir / "held.mp4", 0.5);
  // One second of source plus half a second of held last frame. The source has no audio, so the
  // container's length comes from the video alone.
  EXPECT_NEAR(std::stod(testing::probe(held, "", "format=duration")), 1.5, 0.05);
}

TEST(FFmpegAssemblyExecutor, FeedsProgressLineByLine) {
  std::vector<Argv> ran;
  // The first function runs plain commands, the second passes output on line by line. Only the
  // second records, so ran.at(0) below throws if render_master picks the wrong one when given a
  // reporter.
  const FFmpegAssemblyExecutor fake(
      [](const Argv&) { return 0; },
      [&](const Argv& argv, const LineHandler& on_line) {
        ran.push_back(argv);
        for (const char* l : {"frame=1", "out_time_us=N/A", "out_time_us=3000000", "progress=continue",
                              "out_time_us=6000000", "progress=end"}) {
          on_line(l);
        }
        return 0;
      });
  double now = 0;
  std::vector<std::string> logged;
  // The clock moves on two seconds at each reading, so time passes between updates without the
  // test having to wait.
  ProgressReporter reporter("master", 6.0, [&](const std::string& l) { logged.push_back(l); }, 2.0,
                            [&] { return now += 2.0; });
  fake.render_master({"ffmpeg", "-i", "a.mkv", "b.mkv"}, &reporter);
  // The progress options go straight after the program name, and the rest of the caller's command
  // follows unchanged.
  EXPECT_EQ(ran.at(0), (Argv{"ffmpeg", "-progress", "pipe:1", "-nostats", "-i", "a.mkv", "b.mkv"}));
  // Six lines in, two log lines out: 3000000 microseconds of 6 seconds is 50%, the N/A time is
  // passed over, and 100% appears once although "progress=end" follows it.
  EXPECT_EQ(logged, (std::vector<std::string>{"  master: 50% (3.0s of 6.0s)",
                                              "  master: 100% (6.0s of 6.0s)"}));
}

TEST(FFmpegAssemblyExecutor, RendersWithRealFFmpeg) {
  TempDir dir;
  const fs::path source = testing::make_master(dir / "src.mkv", {.seconds = 1.0});
  const FFmpegAssemblyExecutor executor;
  std::vector<std::string> logged;
  ProgressReporter reporter("assemble", 1.0, [&](const std::string& l) { logged.push_back(l); });
  const Argv argv{"ffmpeg", "-y", "-loglevel", "error", "-i", source.string(), "-c:v", "libx264",
                  "-preset", "ultrafast", "-c:a", "flac", (dir / "out.mkv").string()};
  executor.render_master(argv, &reporter);
  ASSERT_FALSE(logged.empty());
  // Only the prefix is compared, because the percentages depend on when ffmpeg happens to report.
  EXPECT_EQ(logged[0].rfind("  assemble: ", 0), 0u);
  // The reporter is optional; without one the same command has to run just as well.
  EXPECT_NO_THROW(executor.render_master(argv));

  const Argv bad{"ffmpeg", "-y", "-loglevel", "error", "-i", (dir / "none.mkv").string(),
                 (dir / "x.mkv").string()};
  try {
    executor.render_master(bad, &reporter);
    FAIL();
  } catch (const FFmpegRenderFailed& e) {
    // The exception holds the command as it was run, with the progress options added, not the argv
    // passed in.
    EXPECT_EQ(e.argv(), progress_argv(bad));
    EXPECT_NE(e.returncode(), 0);
  }
  EXPECT_THROW(executor.render_master(bad), FFmpegRenderFailed);

  const fs::path preview = executor.render_preview(source, dir / "preview.mp4");
  // One codec name per stream, video first: the preview has to hold H.264 video and AAC audio.
  EXPECT_EQ(testing::probe(preview, "", "stream=codec_name"), "h264\naac");
}

// Each method must turn a file that is missing or is not media into false or an empty optional, so
// callers need no exception handling.
TEST(MediaProbeExecutor, NeverThrowsAndReadsStreamDurations) {
  TempDir dir;
  const fs::path with_audio = testing::make_master(dir / "a.mkv", {.seconds = 1.0});
  const fs::path silent = testing::make_master(dir / "s.mp4", {.seconds = 1.0, .channels = 0});
  std::ofstream(dir / "junk.mkv") << "not media";
  const MediaProbeExecutor probe;

  EXPECT_TRUE(probe.has_audio(with_audio));
  EXPECT_FALSE(probe.has_audio(silent));
  EXPECT_FALSE(probe.has_audio(dir / "junk.mkv"));
  EXPECT_FALSE(probe.has_audio(dir / "missing.mkv"));
  EXPECT_NEAR(probe.duration(with_audio).value_or(0), 1.0, 0.05);
  EXPECT_FALSE(probe.duration(dir / "junk.mkv"));
  EXPECT_FALSE(probe.duration(dir / "missing.mkv"));
  // Matroska keeps no per-stream duration: only the container has one.
  EXPECT_FALSE(probe.video_duration(with_audio));
  // An MP4 does store a duration for each track, so the same question gets an answer here.
  EXPECT_NEAR(probe.video_duration(silent).value_or(0), 1.0, 0.05);

  // Acts like an ffprobe that cannot be started. The file itself is a good one, so the false and
  // empty answers below come from the runner's exception alone.
  const MediaProbeExecutor no_ffprobe([](const Argv&) -> base::ProcessResult {
    throw base::ProcessError("cannot start");
  });
  EXPECT_FALSE(no_ffprobe.has_audio(with_audio));
  EXPECT_FALSE(no_ffprobe.duration(with_audio));
  // The probe succeeds and its output is a valid number, yet a length of zero is reported as no
  // duration.
  const MediaProbeExecutor zero([](const Argv&) { return base::ProcessResult{0, false, "0.000000\n", ""}; });
  EXPECT_FALSE(zero.duration(with_audio));
}

// These functions fail in different ways on the same junk file: _duration and _probe_video_stream
// throw, while _probe_audio_stream returns empty. For the last, a file without audio and an
// unreadable one look alike to the caller.
TEST(MediaProbe, AssemblyProbesAndStreamFacts) {
  TempDir dir;
  const fs::path stereo = testing::make_master(dir / "a.mkv", {.seconds = 1.0});
  const fs::path mono = testing::make_master(
      dir / "m.mp4", {.seconds = 1.0, .channels = 1, .sample_rate = 48000, .audio_codec = "aac"});
  const fs::path silent = testing::make_master(dir / "s.mkv", {.seconds = 1.0, .channels = 0});
  std::ofstream(dir / "junk.mkv") << "not media";

  EXPECT_TRUE(_has_audio(stereo));
  EXPECT_FALSE(_has_audio(silent));
  EXPECT_NEAR(_duration(stereo), 1.0, 0.05);
  EXPECT_THROW(_duration(dir / "junk.mkv"), MediaProbeError);

  const VideoStreamFacts v = _probe_video_stream(stereo);
  EXPECT_EQ(v.width, 160);
  EXPECT_EQ(v.height, 90);
  // The rate stays a fraction in text, which can also hold rates such as 30000/1001 without
  // rounding.
  EXPECT_EQ(v.rate, "30/1");
  EXPECT_THROW(_probe_video_stream(dir / "junk.mkv"), MediaProbeError);

  const auto a = _probe_audio_stream(mono);
  // Has to stop the test when empty, since the lines below dereference the optional.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sample_rate, 48000);
  EXPECT_EQ(a->channels, 1);
  EXPECT_FALSE(_probe_audio_stream(silent));
  EXPECT_FALSE(_probe_audio_stream(dir / "junk.mkv"));
}

}  // namespace
}  // namespace domain::rendering
