/*
 * Checks how the media programs are chosen and how ffprobe is kept to local files. The first test
 * works on environment tables alone; the second compares argument lists, then runs the real ffmpeg
 * and ffprobe, so both must be installed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/media_tools.h"
#include "base/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(MediaTools, TheConfiguredPathWinsOverTheSearchPath) {
  struct Case {
    base::env::Table env;
    const char* name;
    std::string program;
  };
  // value() throws when ffmpeg is not on the search path, which fails the test at once.
  const std::string on_path = base::which("ffmpeg").value().string();
  // A blank setting counts as unset, and spaces around a path are trimmed. Without a setting,
  // ffmpeg resolves to its full path but ffprobe stays a bare name, and one tool's setting does
  // not affect another.
  const Case cases[] = {
      {{}, "ffmpeg", on_path},
      {{{"HYPERFRAMES_FFMPEG_PATH", "  "}}, "ffmpeg", on_path},
      {{}, "ffprobe", "ffprobe"},
      {{{"HYPERFRAMES_FFMPEG_PATH", " /opt/t/ffmpeg "}}, "ffmpeg", "/opt/t/ffmpeg"},
      {{{"HYPERFRAMES_FFMPEG_PATH", "/opt/t/ffmpeg"}}, "ffprobe", "ffprobe"},
      {{{"HYPERFRAMES_FFPROBE_PATH", "/opt/t/ffprobe"}}, "ffprobe", "/opt/t/ffprobe"},
      {{{"HYPERFRAMES_FFPROBE_PATH", "   "}}, "ffprobe", "ffprobe"},
      {{{"HYPERFRAMES_FFMPEG_PATH", "/opt/t/ffmpeg"}}, "node", "node"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::media_tool_program(c.name, base::env::of(c.env)), c.program) << c.name;
}

// A name that ffprobe would read as a URL, a list of inputs or an option is
// only ever a local file.
TEST(MediaTools, FfprobeReadsOnlyTheLocalFileNamed) {
  qtest::TempDir dir;
  EXPECT_EQ(base::ffprobe_argv({"-show_entries", "format=duration"}, "/m/a.wav"),
            (std::vector<std::string>{"ffprobe", "-v", "error", "-protocol_whitelist", "file", "-show_entries",
                                      "format=duration", "file:/m/a.wav"}));
  const auto relative = base::ffprobe_argv({}, "concat:a.wav|b.wav");
  // A relative name is made absolute behind "file:", so its own "concat:" prefix can no longer be
  // read as a protocol.
  EXPECT_EQ(relative.back(), "file:" + (fs::current_path() / "concat:a.wav|b.wav").string());

  // The name has no slash, so it is a single file whose name merely looks like a URL.
  const fs::path tone = dir.path() / "http:example.com";
  base::ProcessSpec make;
  make.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=1", "-f", "wav", tone.string()};
  ASSERT_EQ(base::run_process(make).exit_code, 0);
  base::ProcessSpec probe;
  probe.argv = base::media_tool_argv(base::ffprobe_argv(
      {"-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1"}, tone));
  // Error text is kept apart so that the output starts with the duration itself.
  probe.merge_stderr = false;
  const auto result = base::run_process(probe);
  EXPECT_EQ(result.exit_code, 0) << result.error;
  // The tone lasts one second; comparing three characters leaves the number of decimals open.
  EXPECT_EQ(result.output.substr(0, 3), "1.0") << result.output;
  probe.argv = base::media_tool_argv(base::ffprobe_argv({}, "https://example.com/x.wav"));
  // The address is turned into a local path where no file exists, so the probe must fail.
  EXPECT_NE(base::run_process(probe).exit_code, 0);
}

}  // namespace
