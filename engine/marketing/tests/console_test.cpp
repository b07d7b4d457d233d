// The render console, its error report and the small pure pieces of the
// render command line and driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "marketing/console.h"
#include "cli/marketing_app.h"
#include "marketing/pipeline.h"
#include "marketing/scene_renderers.h"
#include "pellowin_core/runner.h"
#include "pipeline_store.h"

namespace marketing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The event of an "@@render-event@@" line.
json event_of(const std::string& line) {
  // Passing 0 as the start position to rfind makes this a starts-with test. A mismatch is recorded
  // without stopping, so the parse below still runs and can throw on a line that is not an event.
  const std::string prefix = "@@render-event@@";
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  return json::parse(line.substr(prefix.size()));
}

// Splits at newlines without returning an empty last entry for text that ends in one: "a\nb\n"
// gives two lines. Blank lines in the middle are kept, and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    auto end = text.find('\n', from);
    // On a last line without a newline, end is npos and the count comes out huge; substr clamps it
    // to what is left of the text.
    lines.push_back(text.substr(from, end - from));
    from = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(Console, StyleMarksAreDroppedOnAPipeAndOtherBracketsStay) {
  struct Case {
    std::string message, plain;
  };
  // Besides paired styles, the cases hold bracketed words that are not styles, such as
  // [tts+lipsync], and an unclosed "[red". Both must come through unchanged, since messages use
  // brackets for their own labels.
  for (const Case& c : {Case{"[cyan]  assemble[/cyan] 3 segment(s)", "  assemble 3 segment(s)"},
                        Case{"[bold green]Done[/bold green] → x", "Done → x"},
                        Case{"  [tts+lipsync] [render-cache] [dim]hit[/dim]", "  [tts+lipsync] [render-cache] hit"},
                        Case{"[bold]a[/bold] [red", "a [red"}}) {
    EXPECT_EQ(_console_text(c.message, false), c.plain) << c.message;
  }
  // With true the marks become terminal escapes: 31 selects red, and 0 resets it at the closing
  // mark.
  EXPECT_EQ(_console_text("[red]x[/red]", true), "\x1b[31mx\x1b[0m");
}

TEST(Console, PhaseLinesCarryTheirEvent) {
  ::testing::internal::CaptureStdout();
  _phase("post", "cached");
  _phase("preview");
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  // Each call prints a readable line followed by its event line, so two calls give four. This is
  // an ASSERT because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "phase post — cached");
  EXPECT_EQ(event_of(lines[1])["event"], "phase_started");
  EXPECT_EQ(event_of(lines[1])["node_id"], "post");
  EXPECT_EQ(event_of(lines[1])["kind"], "phase");
  EXPECT_EQ(event_of(lines[1])["reason_code"], "cached");
  EXPECT_EQ(lines[2], "phase preview");
  // Without a reason the key is left out altogether, not sent as null or as an empty string.
  EXPECT_FALSE(event_of(lines[3]).contains("reason_code"));
}

TEST(Console, ReuseOfATitleCardIsALineAndAnEvent) {
  const SceneRecord card = TitleCardScene{.id = "intro"};
  ::testing::internal::CaptureStdout();
  // The kind reported for a title card is "composition", while _scene_type further down gives
  // "screen" for the same scene. The two classifications are separate and must not be swapped.
  _skip_cached("intro", _scene_kind(card));
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "  skip (cached) intro");
  const json event = event_of(lines[1]);
  EXPECT_EQ(event["event"], "node_reused");
  EXPECT_EQ(event["kind"], "composition");
  EXPECT_EQ(event["reason_code"], "exact_match");
}

TEST(Console, PathLinesAreNeverBroken) {
  // The path is over 400 characters, far wider than a usual terminal, so wrapping to a width would
  // show up as an extra newline in the exact comparison below.
  const std::string path = "/tmp/" + std::string(400, 'p') + "/segment.mp4";
  ::testing::internal::CaptureStdout();
  _print_path("\nDone → ", path);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nDone → " + path + "\n");
}

TEST(ErrorReport, MessagesStandAsMadeAndDelegatedCodesPassThrough) {
  // Each case throws a real exception, so _report_error gets it through a std::exception reference
  // and has to pick the message and code from the dynamic type.
  struct Case {
    std::function<void()> raise;
    std::string line;
    int code;
  };
  const std::vector<Case> cases{
      {[] { throw base::Error("bad [red]x[/red] [tts+lipsync]"); }, "Error: bad [red]x[/red] [tts+lipsync]", 1},
      {[] { throw pellowin_core::PellowinCommandError({"ffmpeg"}, 3); }, "Command failed: exit code 3", 3},
      {[] { throw pellowin_core::PellowinCommandError({"ffmpeg"}, 0); }, "Command failed: exit code 0", 1},
      {[] { throw EffectsCompositingError({{"a", "x"}, {"b", "y"}}); },
       "Error: 2 effect clip(s) failed to composite: a: x; b: y", 1},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (const std::exception& e) {
      ::testing::internal::CaptureStdout();
      const int code = _report_error(e);
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line + "\n");
      EXPECT_EQ(code, c.code) << c.line;
    }
  }
}

TEST(ErrorReportDeathTest, HandleErrorEndsTheProcessWithTheCode) {
  // EXPECT_EXIT runs the statement in a child process, so ending the process there leaves the test
  // runner alive. The codes follow the same rule as _report_error: 3 passes through and 0 becomes
  // 1.
  EXPECT_EXIT(_handle_error(pellowin_core::PellowinCommandError({"x"}, 3)), ::testing::ExitedWithCode(3),
              "");
  EXPECT_EXIT(_handle_error(pellowin_core::PellowinCommandError({"x"}, 0)), ::testing::ExitedWithCode(1), "");
}

TEST(RenderErrors, MessagesAndFilterExpressions) {
  EXPECT_EQ(std::string(PellowinJobTimedOutError("lipsync", "120s").what()), "lipsync timed out: 120s");
  EXPECT_EQ(std::string(PellowinJobFailedError("tts", "oom").what()), "tts failed on the pellowin engine: oom");
  EXPECT_THAT(PellowinPluginRequiredError("tts").what(), ::testing::StartsWith("tts requires the pellowin plugin"));
  const EffectsCompositingError failed({{"a", "x"}, {"b", "y"}});
  EXPECT_EQ(failed.failures().size(), 2u);
  const FcExpr expr("if(lt(t,1),0,W)");
  // A bare comma separates filters in an ffmpeg filter graph, so all three commas of the
  // expression get a backslash, while str() returns it as given.
  EXPECT_EQ(expr.escaped(), "if(lt(t\\,1)\\,0\\,W)");
  EXPECT_EQ(expr.str(), "if(lt(t,1),0,W)");
}

TEST(RenderCommandLine, StageSets) {
  const std::vector<std::string> all{"demo", "voice", "screen", "effects", "measure", "assemble"};
  // An absent list and an empty one both select all six stages, in this order.
  EXPECT_EQ(cli::_stage_set(std::nullopt), all);
  EXPECT_EQ(cli::_stage_set(""), all);
  EXPECT_EQ(cli::_stage_set("voice, ,screen"), (std::vector<std::string>{"voice", "screen"}));
  // An unknown name is passed on as typed; _stage_set does not reject it.
  EXPECT_EQ(cli::_stage_set("vioce"), (std::vector<std::string>{"vioce"}));
}

TEST(RenderCommandLine, EnvFileFillsOnlyWhatIsAbsent) {
  pipeline_test::data_root();
  const auto file = pipeline_test::write_file(
      pipeline_test::data_root() / "dotenv" / ".env",
      "# comment\n\n  Q_TEST_NEW = fresh value  \nQ_TEST_SET=from file\nno equals here\nQ_TEST_EQ=a=b\n");
  // Set before the file is loaded, so the key already has a value and the file's "from file" must
  // not replace it.
  base::env::set_overlay("Q_TEST_SET", "from process");
  cli::_load_env_file(file);
  EXPECT_EQ(base::env::get("Q_TEST_NEW"), "fresh value");
  EXPECT_EQ(base::env::get("Q_TEST_SET"), "from process");
  // The line is split at its first equals sign, so "Q_TEST_EQ=a=b" keeps "a=b" as the value.
  EXPECT_EQ(base::env::get("Q_TEST_EQ"), "a=b");
  cli::_load_env_file(file.parent_path() / "missing.env");  // no file, no failure
}

TEST(PipelineDriver, SceneTypesIdsAndEffectEnds) {
  struct Case {
    SceneRecord scene;
    std::string type;
  };
  // Several types share a name: a media card counts as "clip", and title cards and chapter markers
  // count as "screen".
  for (const Case& c : {Case{TalkingHeadScene{}, "talking_head"}, Case{OutroScene{}, "outro"},
                        Case{DemoScene{}, "demo"}, Case{ClipScene{}, "clip"}, Case{MediaCardScene{}, "clip"},
                        Case{CustomScene{}, "custom"}, Case{BlankScene{}, "blank"}, Case{ScreenScene{}, "screen"},
                        Case{TitleCardScene{}, "screen"}, Case{ChapterMarker{}, "screen"}})
    EXPECT_EQ(_scene_type(c.scene), c.type);
  EXPECT_EQ(_quoted_ids({"intro", "demo-1"}), "['intro', 'demo-1']");
  EXPECT_EQ(_quoted_ids({}), "[]");
  EXPECT_DOUBLE_EQ(_effect_end(EffectClip{.start = 2, .duration = 5}), 7.0);
  // With both trims at 1 the end moves from 7 to 6: together they take off one second, not two.
  EXPECT_DOUBLE_EQ(_effect_end(EffectClip{.start = 2, .duration = 5, .trim_in = 1, .trim_out = 1}), 6.0);
  // The pause pulls the start earlier: 0.5 - 2 would be -1.5, which is held at 0, and adding the
  // duration of 3 gives 3.0.
  EffectClip pip{.start = 0.5, .duration = 3, .kind = "talking_head_pip"};
  pip.audio_pause_duration = 2;
  EXPECT_DOUBLE_EQ(_effect_end(pip), 3.0);  // lead clamped at 0
}

TEST(PipelineDriver, PreviewOverridesKeepTheModel) {
  MarketingScript model;
  model.output_resolution = "3840x2160";
  model.scenes = {TitleCardScene{.id = "intro"}, BlankScene{.id = "gap"}};
  const auto preview = _apply_preview_overrides(model, "gap");
  EXPECT_EQ(preview.output_resolution, "640x360");
  ASSERT_EQ(preview.scenes.size(), 1u);
  EXPECT_EQ(scene_id(preview.scenes[0]), "gap");
  // The overrides go into the returned script; the model passed in must still hold both scenes.
  EXPECT_EQ(model.scenes.size(), 2u);
  try {
    _apply_preview_overrides(model, "nope");
    // Reached when nothing was thrown; without it a missing exception would let the test pass, as
    // the check sits in the catch block.
    FAIL();
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Scene 'nope' not found in project (ids: ['intro', 'gap'])");
  }
}

TEST(PipelineDriver, DefaultOutputIsBesideTheProjectsFolder) {
  pipeline_test::data_root();
  const auto output = _default_output("Launch Film");
  EXPECT_EQ(output.parent_path(), pipeline_test::data_root() / "renders");
  EXPECT_TRUE(std::filesystem::is_directory(output.parent_path()));
  // The eight digits are matched by shape, so the test does not depend on their value. The space
  // in the project name is kept.
  EXPECT_THAT(output.filename().string(), ::testing::MatchesRegex("Launch Film_[0-9]{8}\\.mp4"));
  // A name that climbs out with "../" would place the file outside the renders folder, so it is
  // refused with an exception.
  EXPECT_THROW(_default_output("../escape"), base::ValueError);
}

}  // namespace
}  // namespace marketing
