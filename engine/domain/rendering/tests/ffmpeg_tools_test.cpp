/*
 * Pins down how command output is shortened, how a failed child process is reported, how an ffmpeg
 * is probed for filters and picked, and which colour and transition texts are accepted. The filter
 * tests write small shell scripts that print a fixed listing, then hand them to the probe
 * directly, through the pinned path variable, or through PATH. Two resolver tests also lean on the
 * machine's own ffmpeg having drawtext, and assert that first. The memory test replaces the probe
 * with a counter, so a remembered answer shows as a count that stands still.
 */
#include "domain/rendering/ffmpeg_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "media_fixtures.h"

namespace domain::rendering {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(TailChars, KeepsWholeUtf8Characters) {
  EXPECT_EQ(tail_chars("abcdef", 3), "def");
  EXPECT_EQ(tail_chars("ab", 3), "ab");
  // The limit counts characters, not bytes: é takes two bytes and the emoji four, so the last 2
  // characters are 6 bytes. A cut by bytes would split a character and leave invalid UTF-8.
  EXPECT_EQ(tail_chars("xé🎬", 2), "é🎬");
  EXPECT_EQ(tail_chars("é🎬", 1), "🎬");
  // 3501 characters go in and 2000 come out under the default limit: 1999 times b plus é, which is
  // 2001 bytes.
  const std::string long_text = std::string(1000, 'a') + std::string(2500, 'b') + "é";
  const std::string tail = tail_chars(long_text);
  EXPECT_EQ(tail, std::string(1999, 'b') + "é");
}

TEST(RunCmd, FailureCarriesLabelExitAndTheErrorTail) {
  // Output on stderr alone is no failure; the exit code decides.
  EXPECT_NO_THROW(run_cmd({"/bin/sh", "-c", "echo fine >&2"}));
  try {
    // The printf format prints one x for each number from seq, so stderr holds 2100 + 3 = 2103
    // characters, just over the limit. The tail keeps 1997 of the x's and END.
    run_cmd({"/bin/sh", "-c", "echo out; printf 'x%.0s' $(seq 2100) >&2; printf 'END' >&2; exit 3"},
            "video-post");
    FAIL() << "no error";
  } catch (const CommandFailed& e) {
    const std::string text = e.what();
    const std::string head = "video-post failed (exit 3):\n";
    // Fatal on mismatch, because the unsigned subtractions below would wrap round on a text
    // shorter than the head.
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.size() - head.size(), 2000u);
    EXPECT_NE(text.find("END", text.size() - 4), std::string::npos);
    // What the command wrote to stdout must stay out of the message.
    EXPECT_EQ(text.find("out"), std::string::npos);
  }
  // A program that cannot be started has no exit code to report, so it raises base::ProcessError.
  EXPECT_THROW(run_cmd({"/no/such/program"}), base::ProcessError);
}

// A fake ffmpeg whose "-filters" listing is `listing` and whose exit is `code`.
fs::path fake_ffmpeg(const TempDir& dir, const std::string& name, const std::string& listing,
                     int code = 0) {
  const fs::path script = dir / name;
  // The quoted LIST marker keeps the shell from expanding anything in the listing. The temporary
  // stream closes at the end of this statement, so the script is complete on disk before it is
  // run. The script ignores its arguments and gives the same listing to any call.
  std::ofstream(script) << "#!/bin/sh\ncat <<'LIST'\n" << listing << "\nLIST\nexit " << code << "\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

// Holds two traps for a plain text search: drawtext occurs inside the description of boxblur, and
// "as" is the start of ass.
const char* kListing =
    "Filters:\n"
    "  T.. = Timeline support\n"
    " ... ass               V->V       Render ASS subtitles onto input video using the libass library.\n"
    " T.. boxblur           V->V       Blur the input (makes drawtext look soft).\n";

TEST(SupportsFilters, MatchesTheNameColumnOnly) {
  TempDir dir;
  const fs::path fake = fake_ffmpeg(dir, "ffmpeg", kListing);
  struct Case {
    std::vector<std::string> filters;
    bool expected;
  };
  // One absent name is enough for false, as with ass plus drawtext, while an empty request is met
  // by any program.
  const Case cases[] = {
      {{}, true},
      {{"ass"}, true},
      {{"ass", "boxblur"}, true},
      {{"drawtext"}, false},  // named only inside a description
      {{"as"}, false},
      {{"ass", "drawtext"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supports_filters(fake, c.filters), c.expected) << ::testing::PrintToString(c.filters);
  }
  // A complete listing does not count when the program exits with an error.
  EXPECT_FALSE(supports_filters(fake_ffmpeg(dir, "failing", kListing, 1), {"ass"}));
  // A program that does not exist answers false instead of throwing, and with no filters asked for
  // even that path passes.
  EXPECT_FALSE(supports_filters(dir / "missing", {"ass"}));
  EXPECT_TRUE(supports_filters(dir / "missing", {}));
}

TEST(ResolveFFmpeg, PinnedPathIsTheOnlyCandidate) {
  TempDir dir;
  const fs::path pinned = fake_ffmpeg(dir, "ffmpeg", kListing);
  // Makes sure the ffmpeg on PATH could serve drawtext. Without this, the failure below would not
  // show that the resolver refused to look past the pinned path.
  ASSERT_TRUE(supports_filters(*base::which("ffmpeg"), {"drawtext"}));

  // The spaces around the path check that the value is trimmed before use.
  FFmpegResolver resolver(base::env::of({{"HYPERFRAMES_FFMPEG_PATH", " " + pinned.string() + " "}}));
  EXPECT_EQ(resolver.resolve({"ass"}), pinned);
  try {
    // The message lists the whole request in the order asked, including ass, which the pinned
    // program does have.
    resolver.resolve({"drawtext", "ass"});
    FAIL() << "resolved";
  } catch (const FFmpegNotFound& e) {
    EXPECT_EQ(std::string(e.what()),
              "no ffmpeg with filter(s) drawtext, ass was found; the caption/overlay stage cannot "
              "run. Install an ffmpeg built with libfreetype/libass (e.g. the system apt ffmpeg) or "
              "ensure the PATH-resolved ffmpeg includes the needed filters.");
  }
  // A blank pin falls back to the search path.
  FFmpegResolver blank(base::env::of({{"HYPERFRAMES_FFMPEG_PATH", "  "}}));
  EXPECT_EQ(blank.resolve({"drawtext"}), *base::which("ffmpeg"));
}

// The ffmpeg on PATH is the one every stage runs: when it lacks a filter, a
// stage that needs it fails and says so instead of running another ffmpeg
// (here /usr/bin/ffmpeg, which has it); and a remembered answer follows the
// environment, not only the filters asked for.
TEST(ResolveFFmpeg, ChecksTheOneFfmpegAndTriesNoOther) {
  TempDir dir;
  const fs::path on_path = fake_ffmpeg(dir, "ffmpeg", kListing);
  ASSERT_TRUE(supports_filters("/usr/bin/ffmpeg", {"drawtext"}));
  FFmpegResolver resolver(base::env::of({}));
  {
    // Puts the fake ahead of the system folders for this block; both lookups inside must stop at
    // it.
    testing::ScopedOverlay path("PATH", dir.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(resolver.resolve({"ass"}), on_path);
    EXPECT_THROW(resolver.resolve({"drawtext"}), FFmpegNotFound);
  }
  // Same resolver and same filter list as before, but PATH is back to its old value. A memory
  // keyed by filters alone would still return the fake.
  EXPECT_EQ(resolver.resolve({"ass"}), *base::which("ffmpeg"));
}

TEST(ResolveFFmpeg, RemembersUpToEightSuccessesAndNoFailure) {
  int probes = 0;
  bool available = false;
  // The injected probe stands in for running a program: it counts its calls and answers with the
  // current value of `available`.
  FFmpegResolver resolver(base::env::of({{"HYPERFRAMES_FFMPEG_PATH", "/opt/ff"}}),
                          [&](const fs::path&, const std::vector<std::string>&) {
                            ++probes;
                            return available;
                          });
  EXPECT_THROW(resolver.resolve({"ass"}), FFmpegNotFound);
  available = true;
  EXPECT_EQ(resolver.resolve({"ass"}), fs::path("/opt/ff"));  // the failure was not kept
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(resolver.resolve({"ass"}), fs::path("/opt/ff"));
  EXPECT_EQ(probes, 2);
  // ass is already kept, so f0 to f6 fill the eight places. f7 is probed, bringing the count to 2
  // + 8 = 10, but finds no room.
  for (int i = 0; i < 8; ++i) resolver.resolve({"f" + std::to_string(i)});
  EXPECT_EQ(probes, 10);
  resolver.resolve({"f7"});  // the ninth list was not kept
  EXPECT_EQ(probes, 11);
  // f6 took the last place, so it is answered without a probe.
  resolver.resolve({"f6"});
  EXPECT_EQ(probes, 11);
}

TEST(FilterValues, ColoursAndTransitions) {
  struct Case {
    const char* colour;
    bool ok;
  };
  // Hex colours need 6 or 8 digits after # or 0x, and names match in any letter case. An opacity
  // suffix or a further option after the name is refused.
  const Case cases[] = {
      {"#111827", true},   {"#11182780", true}, {"0x00FF00", true}, {"0Xabcdef", true},
      {"black", true},     {"DarkSlateGray", true}, {"random", true},
      {"#11182", false},   {"#1118278", false}, {"#11182g", false}, {"111827", false},
      {"", false},         {"black@0.5", false}, {"black:s=1x1", false}, {"not-a-colour", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ffmpeg_colour(c.colour), c.ok) << c.colour;
  try {
    // In an ffmpeg filter graph a comma starts the next filter, so a value holding one could add a
    // filter of its own. The error quotes the refused text.
    require_ffmpeg_colour("red,drawbox");
    FAIL();
  } catch (const FilterValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid colour: 'red,drawbox'");
  }
  EXPECT_NO_THROW(require_xfade_transition("wipeleft"));
  try {
    // A semicolon ends a filter chain and brackets name a stream, so such text would change the
    // graph if it were passed on.
    require_xfade_transition("fade;[0:v]");
    FAIL();
  } catch (const FilterValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown transition: 'fade;[0:v]'");
  }
}

}  // namespace
}  // namespace domain::rendering
