// The output checks' audio pass started ahead over a published output: its
// result is taken only for the bytes it measured, and a pass nobody takes
// is ended at once.
#include "jobs/audio_pass_ahead.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "marketing/output_checks.h"
#include "support/load_wait.h"

namespace {

namespace ahead = jobs::audio_pass_ahead;
namespace fs = std::filesystem;
using domain::rendering::testing::make_master;
using domain::rendering::testing::MasterSpec;
using domain::rendering::testing::read_file;
using domain::rendering::testing::ScopedOverlay;
using domain::rendering::testing::TempDir;
using domain::rendering::testing::write_file;
using domain::rendering::testing::write_script;

// A short output with a tone, as the checks see a render's.
fs::path tone_output(const fs::path& path, double seconds = 2.0) {
  MasterSpec spec;
  spec.seconds = seconds;
  spec.audio_codec = "aac";
  return make_master(path, spec);
}

TEST(AudioPassAhead, TheTakenResultIsThePassOverTheseBytes) {
  TempDir dir;
  const fs::path output = tone_output(dir / "out.mp4");
  std::string seen;
  ahead::start(output, [&](const std::string& terminal) {
    seen = terminal;
    return false;
  });
  const auto log = ahead::take(output);
  ASSERT_TRUE(log);
  EXPECT_EQ(seen, base::sha256_file(output));
  const std::string own = marketing::run_audio_measures(output);
  EXPECT_EQ(marketing::parse_silencedetect_stderr(*log), marketing::parse_silencedetect_stderr(own));
  EXPECT_EQ(marketing::parse_loudnorm_json(*log), marketing::parse_loudnorm_json(own));
  EXPECT_FALSE(marketing::parse_loudnorm_json(*log).empty()) << *log;
  EXPECT_FALSE(ahead::take(output)) << "a result is taken once";
}

// Where the checks must run the pass themselves.
TEST(AudioPassAhead, NothingIsTakenThatDoesNotHoldForTheFile) {
  struct Case {
    const char* name;
    bool media;
    bool started;
    bool reused;
    bool changed;  // the file is replaced once hashed
  };
  const Case cases[] = {
      {"none started", true, false, false, false},
      {"the report is reused", true, true, true, false},
      {"the file changed", true, true, false, true},
      {"the pass failed", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path output = c.media ? tone_output(dir / "out.mp4") : write_file(dir / "out.mp4", "no media");
    const fs::path other = tone_output(dir / "other.mp4", 3.0);
    bool asked = false;
    if (c.started)
      ahead::start(output, [&](const std::string&) {
        asked = true;
        if (c.changed) fs::rename(other, output);
        return c.reused;
      });
    EXPECT_FALSE(ahead::take(output));
    EXPECT_EQ(asked, c.started);
  }
}

// A render that fails or stops after publishing leaves no pass running.
TEST(AudioPassAhead, ADroppedPassIsEndedAtOnce) {
  TempDir dir;
  const fs::path output = tone_output(dir / "out.mp4");
  write_script(dir / "bin", "ffmpeg",
               "echo $$ > '" + (dir / "pid").string() + "'\n"
               "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
               "touch '" + (dir / "finished").string() + "'\n");
  ScopedOverlay tool("HYPERFRAMES_FFMPEG_PATH", (dir / "bin" / "ffmpeg").string());
  ahead::start(output, nullptr);
  pid_t pid = 0;
  ASSERT_TRUE(qtest::eventually(
      [&] { return (pid = static_cast<pid_t>(std::atoi(read_file(dir / "pid").c_str()))) > 0; },
      std::chrono::seconds(30)))
      << "the pass never started";
  ahead::drop(output);
  EXPECT_FALSE(fs::exists(dir / "finished")) << "the drop waited for the pass instead of ending it";
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(ahead::take(output));
}

}  // namespace
