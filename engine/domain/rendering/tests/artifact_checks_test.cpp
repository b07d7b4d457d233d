/*
 * Checks the artifact validators through the pair they return, a flag and a reason, mostly with
 * tables of inputs and expected reasons. Media and images are made by real ffmpeg runs in a
 * temporary folder, and captions and JSON are written as literal bytes. Where a test needs a
 * certain ffprobe answer, or a count of its runs, it puts a shell script named ffprobe first on an
 * overlaid PATH. The machine therefore needs ffmpeg on its PATH and a real /usr/bin/ffprobe.
 */
#include "domain/rendering/artifact_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/env.h"
#include "domain/rendering/tests/media_fixtures.h"

namespace domain::rendering {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::read_file;
using testing::write_file;
using testing::write_script;

TEST(ValidateMedia, ChecksStreamsAndDurationOfRealFiles) {
  TempDir dir;
  const fs::path video_audio = testing::make_master(dir / "av.mkv", {.seconds = 1.0});
  // Zero channels give a master without an audio stream, which the cases asking for audio rely on.
  const fs::path video_only = testing::make_master(dir / "v.mp4", {.seconds = 1.0, .channels = 0});
  const fs::path audio_only = dir / "a.wav";
  testing::must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=r=24000:d=1",
                     audio_only.string()});
  // A WAV header without samples: ffprobe knows no duration for it.
  const fs::path no_samples = dir / "none.wav";
  testing::must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=24000:cl=mono",
                     "-frames:a", "0", no_samples.string()});
  // This file has bytes, so it gets past the size check and is refused by ffprobe itself; the
  // empty one below never gets that far.
  write_file(dir / "text.mp4", "not media at all\n");
  write_file(dir / "empty.mp4", "");

  // The three flags are what the caller demands, not what the file holds. An audio file with no
  // demand at all is therefore "ok", and the file without samples fails only once a duration is
  // asked for.
  struct Case {
    fs::path path;
    bool video, audio, duration;
    std::string reason;
  };
  const Case cases[] = {
      {video_audio, true, true, true, "ok"},
      {video_only, true, false, true, "ok"},
      {video_only, false, true, false, "output has no audio stream"},
      {audio_only, true, false, false, "output has no video stream"},
      {audio_only, false, true, true, "ok"},
      {audio_only, false, false, false, "ok"},
      {no_samples, false, true, true, "output duration is missing or invalid"},
      {no_samples, false, true, false, "ok"},
      {dir / "empty.mp4", false, false, false, "output is missing or empty"},
      {dir / "absent.mp4", false, false, false, "output is missing or empty"},
      {dir.path(), false, false, false, "output is missing or empty"},
  };
  for (const auto& c : cases) {
    const auto [ok, reason] = validate_media_artifact(c.path, c.video, c.audio, c.duration);
    EXPECT_EQ(reason, c.reason) << c.path << " video=" << c.video << " audio=" << c.audio;
    // The flag and the reason must agree: true comes with exactly "ok", false with some other
    // text.
    EXPECT_EQ(ok, c.reason == "ok") << c.path;
  }
  const auto [ok, reason] = validate_media_artifact(dir / "text.mp4", true);
  EXPECT_FALSE(ok);
  // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of the
  // reason is ffprobe's own wording, of which one stable part is checked below.
  EXPECT_EQ(reason.rfind("ffprobe rejected output: ", 0), 0u) << reason;
  EXPECT_NE(reason.find("Invalid data"), std::string::npos) << reason;

  EXPECT_EQ(validate_audio_artifact(audio_only).second, "ok");
  // The file is valid video, so this shows that the audio check demands an audio stream by itself.
  EXPECT_EQ(validate_audio_artifact(video_only).second, "output has no audio stream");
}

// Each script looks for "stream=" in its joined arguments to tell the two probes apart, and so can
// pass the first and fail the second. The blanks around ' video ' must not hide the stream, and an
// error text of nothing but blanks leaves the reason without a colon and detail.
TEST(ValidateMedia, ReportsWhatAFailingFfprobeSaid) {
  TempDir dir;
  write_file(dir / "clip.mp4", "bytes");
  struct Case {
    const char* script;
    std::string reason;
  };
  // The stream probe's arguments end with "stream=codec_type", the duration probe's with "format=duration".
  const Case cases[] = {
      {"case \"$*\" in *stream=*) echo ' video '; echo audio;; *) echo 0.000000;; esac",
       "output duration is zero or negative"},
      {"case \"$*\" in *stream=*) echo video;; *) echo -2.5;; esac", "output duration is zero or negative"},
      {"case \"$*\" in *stream=*) echo video;; *) echo N/A;; esac", "output duration is missing or invalid"},
      {"case \"$*\" in *stream=*) echo video;; *) echo 'broken' >&2; exit 1;; esac",
       "ffprobe rejected duration: broken"},
      {"echo '  ' >&2; exit 1", "ffprobe rejected output"},
      {"echo '  moov atom not found ' >&2; exit 1", "ffprobe rejected output: moov atom not found"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter rises here, so the first case pairs bin0 with clip1. The numbers need not match,
    // they must only differ from case to case.
    const fs::path bin = dir / ("bin" + std::to_string(n++));
    write_script(bin, "ffprobe", std::string(c.script) + "\n");
    // The script's folder stands first, so it wins over an installed ffprobe, while the system
    // folders stay within reach.
    testing::ScopedOverlay path("PATH", bin.string() + ":/usr/bin:/bin");
    // A fresh file identity per case keeps the memo out of the way.
    const fs::path clip = dir / ("clip" + std::to_string(n) + ".mp4");
    write_file(clip, "bytes");
    EXPECT_EQ(validate_media_artifact(clip, true, false, true).second, c.reason) << c.script;
  }
  // This folder is never created and is all there is on PATH, so no ffprobe can be found. The clip
  // has bytes, which lets the check get as far as starting the tool.
  testing::ScopedOverlay path("PATH", (dir / "empty-bin").string());
  const auto reason = validate_media_artifact(dir / "clip.mp4", true).second;
  EXPECT_EQ(reason.rfind("ffprobe could not run: ", 0), 0u) << reason;
}

// Counts real probes: the memo must answer for a file that has not changed, whatever is demanded
// of it, and must not answer once the file is rewritten under the same path.
TEST(ValidateMedia, ProbesARewrittenFileAgainAndAnUnchangedOneNot) {
  TempDir dir;
  const fs::path log = dir / "probes.log";
  // The script adds one line to the log and then becomes the real ffprobe. The absolute path
  // matters, because a lookup through PATH would find this script again and never end.
  write_script(dir / "bin", "ffprobe", "echo run >> '" + log.string() + "'\nexec /usr/bin/ffprobe \"$@\"\n");
  // The former PATH is kept behind the script's folder, since ffmpeg still has to be found below.
  testing::ScopedOverlay path("PATH", (dir / "bin").string() + ":" + base::env::get("PATH").value_or("/usr/bin:/bin"));
  const fs::path clip = testing::make_master(dir / "clip.mkv", {.seconds = 1.0});
  auto probes = [&] {
    const std::string text = read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };

  EXPECT_EQ(validate_media_artifact(clip, true, true, true).second, "ok");
  EXPECT_EQ(probes(), 1);  // streams and duration, one run describes both
  EXPECT_EQ(validate_media_artifact(clip, true, true, true).second, "ok");
  // Fewer demands on the same file are met from what the first run learned, so the count stays at
  // 1.
  EXPECT_EQ(validate_media_artifact(clip, true).second, "ok");
  EXPECT_EQ(probes(), 1);

  // Rewritten as audio only: a new identity, probed again.
  testing::must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=r=24000:d=1", "-f",
                     "matroska", clip.string()});
  // The path is the same and the video is gone. A memo keyed by path alone would still say "ok"
  // here.
  EXPECT_EQ(validate_media_artifact(clip, true).second, "output has no video stream");
  EXPECT_EQ(probes(), 2);
}

TEST(ValidateImage, DecodesTheWholeImage) {
  TempDir dir;
  const fs::path png = dir / "thumb.png";
  testing::must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=64x36", "-frames:v",
                     "1", png.string()});
  const fs::path jpg = dir / "thumb.jpg";
  testing::must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=64x36", "-frames:v",
                     "1", jpg.string()});
  const std::string bytes = read_file(png);
  // Half of the file still holds the PNG signature and header, so a look at the first bytes would
  // accept it. Decoding the pixels is what finds the cut.
  write_file(dir / "truncated.png", bytes.substr(0, bytes.size() / 2));
  write_file(dir / "text.png", "hello");
  write_file(dir / "empty.png", "");

  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ(validate_image_artifact(png), (Validation{true, "ok"}));
  EXPECT_EQ(validate_image_artifact(jpg), (Validation{true, "ok"}));
  EXPECT_EQ(validate_image_artifact(dir / "empty.png"), (Validation{false, "image is missing or empty"}));
  EXPECT_EQ(validate_image_artifact(dir / "absent.png"), (Validation{false, "image is missing or empty"}));
  for (const char* name : {"truncated.png", "text.png"}) {
    const auto [ok, reason] = validate_image_artifact(dir / name);
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(reason.rfind("image cannot be decoded: ", 0), 0u) << name << ": " << reason;
  }
}

// A cue counts when an index line, a timing line and some text follow each other. One such cue is
// enough, so "second cue valid" passes although its first block is only "x".
TEST(ValidateSrt, NeedsOneCompleteCue) {
  TempDir dir;
  const std::string cue = "1\n00:00:00,000 --> 00:00:01,500\nHello there\n";
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"plain", cue, "ok"},
      {"bom", "\xEF\xBB\xBF" + cue, "ok"},
      {"crlf", "1\r\n00:00:00,000 --> 00:00:01,500\r\nHello\r\n", "ok"},
      {"blanks around index and tabs at the arrow", " 12 \n00:00:00,000\t-->\t00:00:01,500\nHi", "ok"},
      {"second cue valid", "x\n\n2\n00:00:02,000 --> 00:00:03,000\n\xC3\xA9t\xC3\xA9\n", "ok"},
      {"cue without text", "1\n00:00:00,000 --> 00:00:01,500\n\n", "caption file contains no valid cue"},
      {"cue without text at the end", "1\n00:00:00,000 --> 00:00:01,500", "caption file contains no valid cue"},
      {"no blank at the arrow", "1\n00:00:00,000-->00:00:01,500\nHi\n", "caption file contains no valid cue"},
      {"dot before milliseconds", "1\n00:00:00.000 --> 00:00:01.500\nHi\n", "caption file contains no valid cue"},
      {"no index", "00:00:00,000 --> 00:00:01,500\nHi\n", "caption file contains no valid cue"},
      {"blank", " \n\n", "caption file is missing or empty"},
      {"empty", "", "caption file is missing or empty"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / "captions.srt";
    // All cases reuse one path, so each result has to come from the present content and not from
    // an earlier answer.
    write_file(path, c.text);
    const auto [ok, reason] = validate_srt_artifact(path);
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(ok, c.reason == "ok") << c.name;
  }
  // A lone E9 byte is "é" in Latin-1 but not valid UTF-8. It is reported as unreadable, not as a
  // file without a cue.
  write_file(dir / "latin1.srt", "1\n00:00:00,000 --> 00:00:01,500\ncaf\xE9\n");
  EXPECT_EQ(validate_srt_artifact(dir / "latin1.srt").second.rfind("caption file cannot be read: ", 0), 0u);
  // An absent caption file gets the read error, unlike the empty one above, which is called
  // "missing or empty".
  EXPECT_EQ(validate_srt_artifact(dir / "absent.srt").second.rfind("caption file cannot be read: ", 0), 0u);
}

TEST(ValidateJson, ParsesTheWholeFile) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Valid JSON at the start is not enough: "{} x" fails for what follows the object. An empty file
  // is a failure too, as it holds no value.
  const Case cases[] = {
      {"object", R"({"width": 1920, "fps": 30.0})", true},
      {"array", "[1, 2]\n", true},
      {"broken", R"({"width": 1920,)", false},
      {"trailing junk", "{} x", false},
      {"empty", "", false},
      {"not UTF-8", "{\"a\": \"\xFF\"}", false},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / "props.json";
    write_file(path, c.text);
    const auto [ok, reason] = validate_json_artifact(path);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << reason;
    if (c.ok) EXPECT_EQ(reason, "ok");
    if (!c.ok) EXPECT_EQ(reason.rfind("JSON metadata cannot be read: ", 0), 0u) << c.name << ": " << reason;
  }
  EXPECT_FALSE(validate_json_artifact(dir / "absent.json").first);
}

}  // namespace
}  // namespace domain::rendering
