/*
 * Checks the block contract, the two page repairs that go with it and the node syntax probe. The
 * contract tests edit one valid page and compare the whole list of problems, so both a missing
 * problem and an extra one fail. The repair tests compare exact output text, feed it back to the
 * contract check, and confirm that pages needing no repair come back unchanged. The probe tests
 * mostly swap in a shell script as node through the PATH overlay; its log shows how often it ran
 * and on which files.
 */
#include "marketing/hyperframes/block_contract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "block_page_fixture.h"
#include "marketing/hyperframes/script_syntax.h"
#include "support/temp_dir.h"

namespace marketing::hyperframes {
namespace {

using hyperframes_test::kValidPage;
using hyperframes_test::with;
using Problems = std::vector<std::string>;

// Turns the node probe off, so these results depend on the page rules alone and no process is
// started. The default options leave the probe on, which ReportsNodesErrorLine relies on.
const ContractCheckOptions kNoProbe{.probe_script_syntax = false};

// The range runs from the start of the earlier tween to the end of the later one, not over the
// shared part: tweens at 0 to 1 and 0.5 to 1.5 share 0.5 to 1.0 but are reported as 0.00s to
// 1.50s.
const std::string kOverlap =
    "GSAP tweens overlap on \"#title\" for 'opacity' between 0.00s and 1.50s -- shorten the earlier tween, move the "
    "later one, or add `overwrite: \"auto\"`";
const std::string kInfinite =
    "uses an infinite `repeat: -1` -- the deterministic renderer cannot seek an unbounded tween, so it can't infer a "
    "finite duration; replace with a finite repeat count that covers the composition";
// Expected both when data-duration is absent and when it is ".5", a form that is not accepted as a
// duration.
const std::string kNoDuration =
    "no data-duration on #root and no tl.duration(...) -- the renderer cannot determine the composition's length";
const std::string kReflowWidth =
    "animates 'width' with GSAP -- this is a layout/text-reflow property that snaps to integer device pixels under "
    "the frame-by-frame seek capture this renderer uses, causing visible stutter; animate a transform property "
    "instead (x, y, scale, rotation, opacity)";

// Uses the default options, so the valid page's script also goes through node. Where node is not
// on PATH the probe reports nothing and the test still passes.
TEST(BlockContract, ValidPageHasNoProblemsWithTheSyntaxProbe) {
  EXPECT_EQ(validate_hyperframes_block_contract(kValidPage), Problems{});
}

// One row of the table: a page, and the full ordered list of problems it must give. An empty list
// means the change must be accepted.
struct Variant {
  const char* name;
  std::string page;
  Problems expected;
};

// Equality on the whole list also proves that a change sets off no other rule. When adding a row,
// keep the edit narrow: the "width" tween, for example, starts at 2, clear of the first tween, so
// that only the reflow problem appears.
TEST(BlockContract, OneChangeVariantsGiveExactlyTheirProblems) {
  // Starts at 1, exactly where the first tween ends (0 + 1). The valid page has no problems, so
  // windows that merely touch are not an overlap. Rows that replace this text move or reshape the
  // second tween.
  const std::string second_tween = R"(tl.to("#title", { opacity: 0, duration: 1 }, 1);)";
  const std::string first_tween = R"(tl.to("#title", { opacity: 1, duration: 1 }, 0);)";
  // Some rows pin down finer limits. The numeric type row splits one variable into two, the second
  // without a type, hence the list "5, " with an empty last entry. A repeat inside a block comment
  // is ignored, but one inside a line comment is still reported. In the selector list row, fromTo
  // takes its duration from the third argument, 0.5 + 2 = 2.50s, and the tl.set on #sub inside
  // that window is not reported. Setting '--fgColor' does not define '--fg', so names must match
  // whole.
  const std::vector<Variant> variants = {
      {"no schema",
       with(R"(<html data-composition-variables='[{"id":"headline","type":"string","label":"Headline","default":"Ship faster"},{"id":"accent","type":"color","label":"Accent","default":"#22d3ee"}]'>)",
            "<html>"),
       {"missing a data-composition-variables schema on the <html> tag"}},
      {"schema not JSON", with(R"("label":"Headline")", R"("label":Headline)"),
       {"data-composition-variables is not valid JSON"}},
      {"schema not an array",
       with(R"([{"id":"headline","type":"string","label":"Headline","default":"Ship faster"},{"id":"accent","type":"color","label":"Accent","default":"#22d3ee"}])",
            R"([{"id":"headline"},])"),
       {"data-composition-variables is not valid JSON"}},
      {"type text", with(R"("type":"string")", R"("type":"text")"),
       {"declares a variable with an invalid type (text) -- must be one of boolean/color/enum/font/image/number/string"}},
      {"missing and numeric types", with(R"("type":"color")", R"("type":5},{"id":"x")"),
       {"declares a variable with an invalid type (5, ) -- must be one of boolean/color/enum/font/image/number/string"}},
      {"no root", with(R"(id="root")", R"(id="stage")"), {"missing a #root composition element"}},
      {"no composition id", with(R"( data-composition-id="hero-card")", ""),
       {"#root element is missing data-composition-id"}},
      {"width with unit", with(R"(data-width="1920")", R"(data-width="1920px")"),
       {"#root element is missing numeric data-width/data-height"}},
      {"no variable accessor", with("window.__hyperframes.getVariables()", "window.__hyperframes.getVariables(1)"),
       {"never reads window.__hyperframes.getVariables()"}},
      {"no registration", with(R"(window.__timelines["hero-card"] = tl;)", "window.__timelines.hero = tl;"),
       {"never registers a timeline on window.__timelines"}},
      {"external gsap loader", with("</head>", R"(<script src="https://cdn.example.com/GSAP/gsap.min.js"></script></head>)"),
       {"loads GSAP from an external <script src> -- GSAP is already provided globally by the render runtime, and "
        "adding a loader script risks truncating the generation before the timeline registration completes"}},
      {"registry not initialised", with("window.__timelines = window.__timelines || {};", ""),
       {"registers on window.__timelines without initializing it first -- add `window.__timelines = "
        "window.__timelines || {};` before the first assignment"}},
      {"bare initialiser counts", with("window.__timelines = window.__timelines || {};", "window.__timelines={};"), {}},
      {"infinite repeat", with("opacity: 1, duration: 1 }", "opacity: 1, duration: 1, repeat: -1 }"), {kInfinite}},
      {"infinite repeat in a block comment", with("const tl", "/* repeat: -1 */ const tl"), {}},
      {"infinite repeat in a line comment", with("const tl", "// repeat: -1\n  const tl"), {kInfinite}},
      {"repeat -10 is finite", with("opacity: 1, duration: 1 }", "opacity: 1, duration: 1, repeat: -10 }"), {}},
      {"font not imported",
       with("@import url('https://fonts.googleapis.com/css2?family=Inter:wght@100..900&display=swap');", ""),
       {"font family used without @font-face declaration: inter"}},
      {"two fonts, one imported with a second family",
       with("h1 { font-family: 'Inter'", "h2 { font-family: 'JetBrains  Mono'; } h1 { font-family: 'Inter'"),
       {"font family used without @font-face declaration: jetbrains mono"}},
      {"font declared by @font-face",
       with("h1 { font-family: 'Inter'",
            "@font-face { font-family: 'Sora'; src: url(s.woff2); } h1 { font-family: Sora, 'Inter'"),
       {}},
      {"font only in a comment", with("<body>", "<body><!-- Orbitron -->"), {}},
      {"data-start other value", with(R"(data-start="0")", R"(data-start="1")"),
       {"#root element is missing data-start=\"0\""}},
      {"no duration", with(R"( data-duration="6")", ""), {kNoDuration}},
      {"duration by call", with(with(R"( data-duration="6")", ""), "window.__timelines = window", "tl.duration(6);\n  window.__timelines = window"), {}},
      {"duration .5", with(R"(data-duration="6")", R"(data-duration=".5")"), {kNoDuration}},
      {"duration .5 with a duration call",
       with(with(R"(data-duration="6")", R"(data-duration=".5")"), "window.__timelines = window",
            "tl.duration( 6);\n  window.__timelines = window"),
       {}},
      {"key mismatch", with(R"(window.__timelines["hero-card"])", R"(window.__timelines['intro'])"),
       {"timeline key \"intro\" does not match the root data-composition-id \"hero-card\""}},
      {"reflow property", with(second_tween, R"(tl.to("#title", { width: 300, duration: 1 }, 2);)"), {kReflowWidth}},
      {"relative value", with(second_tween, R"(tl.to("#title", { x: "+=100", duration: 1 }, 2);)"),
       {"animates 'x' with a relative GSAP value (+=/-=) -- this computes its delta from whatever the property's "
        "live value is when the timeline is initialized, which differs between a sequential render and a parallel "
        "chunked render worker resuming mid-timeline, producing two different positions for the same frame; use an "
        "absolute value instead"}},
      {"selector list and fromTo",
       with(second_tween, R"(tl.fromTo(["#title", "#sub"], { y: 0 }, { opacity: 0, y: 5, duration: 2 }, 0.5); tl.set("#sub", { y: 1, duration: 0.5 }, 1);)"),
       {"GSAP tweens overlap on \"#title\" for 'opacity' between 0.00s and 2.50s -- shorten the earlier tween, move "
        "the later one, or add `overwrite: \"auto\"`"}},
      {"overlapping windows", with(second_tween, R"(tl.to("#title", { opacity: 0, duration: 1 }, 0.5);)"), {kOverlap}},
      {"overlap silenced by overwrite",
       with(second_tween, R"(tl.to("#title", { opacity: 0, duration: 1, overwrite: "auto" }, 0.5);)"), {}},
      {"overlap from fromTo",
       with(second_tween, R"(tl.fromTo("#title", { opacity: 1 }, { opacity: 0, duration: 1 }, 0.5);)"), {kOverlap}},
      {"position < ignored", with(second_tween, R"(tl.to("#title", { opacity: 0, duration: 1 }, "<");)"), {}},
      {"undefined colour variable",
       with(with("</style>", "h2 { color: var(--fg) }\n</style>"), "const v =",
            "document.documentElement.style.setProperty('--fgColor', '#fff');\n  const v ="),
       {"\"h2\" sets color to var(--fg), but --fg is never defined anywhere in this block (not as a static CSS "
        "custom property, and not via a script's setProperty call) -- it will render as the browser default (black "
        "text/transparent background) instead of the intended color"}},
      {"colour variable set by setProperty",
       with(with("</style>", "h2 { color: var(--fg) }\n</style>"), "const v =",
            "document.documentElement.style.setProperty(\"--fg\", '#fff');\n  const v ="),
       {}},
      {"colour variable with a fallback", with("</style>", "h2 { color: var(--fg, #fff) }\n</style>"), {}},
      {"two problems in order",
       with(with(R"(data-width="1920")", R"(data-width="wide")"), "window.__hyperframes.getVariables()", "vars()"),
       {"#root element is missing numeric data-width/data-height", "never reads window.__hyperframes.getVariables()"}},
  };
  // The row name is printed with a mismatch, and EXPECT lets the remaining rows run after a
  // failure.
  for (const Variant& v : variants) {
    EXPECT_EQ(validate_hyperframes_block_contract(v.page, kNoProbe), v.expected) << v.name;
  }
}

// Malformed text must produce an ordinary result, with no exception and no endless scan.
TEST(BlockContract, ToleratesHostileText) {
  std::string invalid_utf8 = kValidPage + "\xff\xfe<div id=\"root\" \xc3";
  // Invalid bytes and an unfinished second root tag after a valid page must not disturb what was
  // read from the page itself.
  EXPECT_EQ(validate_hyperframes_block_contract(invalid_utf8, kNoProbe), Problems{});
  // Empty text, an unclosed comment, tag and script, and a long run of "<" that would stall a scan
  // restarting over the rest at each character.
  for (std::string text : {std::string(), std::string("<!-- never closed"), std::string("<div id='root'"),
                           std::string("<script>never closed"), std::string(200000, '<')}) {
    // Only the presence of some problem is checked, since which rules fire on such fragments is
    // not the point here.
    Problems p = validate_hyperframes_block_contract(text, kNoProbe);
    EXPECT_FALSE(p.empty());
  }
}

// The page uses the wrong key twice. Only the registration is rewritten to the root's composition
// id; the later seek call keeps "timeline".
TEST(TimelineIdentity, RekeysOnlyTheFirstQuotedKey) {
  std::string page = with(R"(window.__timelines["hero-card"] = tl;)",
                          "window.__timelines[\"timeline\"] = tl;\n  window.__timelines[\"timeline\"].seek(0);");
  std::string fixed = normalize_hyperframes_timeline_identity(page);
  EXPECT_EQ(fixed, with(page, "window.__timelines[\"timeline\"] = tl;", "window.__timelines[\"hero-card\"] = tl;"));
  // The contract accepts the repaired page although the second use still has the old key.
  EXPECT_EQ(validate_hyperframes_block_contract(fixed, kNoProbe), Problems{});
  // A key that already matches, or a page without a root to take the id from, leaves the text as
  // it was.
  EXPECT_EQ(normalize_hyperframes_timeline_identity(kValidPage), kValidPage);
  EXPECT_EQ(normalize_hyperframes_timeline_identity("no root here"), "no root here");
}

// Missing imports belong at the very start of the style block, because CSS ignores an @import that
// follows ordinary rules.
TEST(FontInjection, AddsImportsOnceWhereTheStylesAre) {
  const std::string inter_import =
      "@import url('https://fonts.googleapis.com/css2?family=Inter:wght@100..900&display=swap');";
  // The space in the family name is written as "+" in the query.
  const std::string mono_import =
      "@import url('https://fonts.googleapis.com/css2?family=JetBrains+Mono:wght@100..900&display=swap');";
  // Dropping the Inter import and adding a JetBrains Mono rule leaves two families without a
  // declaration.
  std::string page = with(inter_import, "");
  page = with(page, "h1 { font-family: 'Inter'", "code { font-family: 'JetBrains Mono'; } h1 { font-family: 'Inter'");
  std::string fixed = inject_missing_font_faces(page);
  // Both imports go in right after the opening style tag, one per line, with a blank line before
  // the old content.
  EXPECT_EQ(fixed, with(page, "<style>\n", "<style>\n" + inter_import + "\n" + mono_import + "\n\n"));
  EXPECT_EQ(validate_hyperframes_block_contract(fixed, kNoProbe), Problems{});
  // A second pass finds both families imported and adds nothing.
  EXPECT_EQ(inject_missing_font_faces(fixed), fixed);

  // Without a style element a new one goes before the closing head tag. The tag is found in upper
  // case too but written back as "</head>", and the family is picked up from plain body text, not
  // only from a font-family rule.
  EXPECT_EQ(inject_missing_font_faces("<HEAD></HEAD><p>Sora</p>"),
            "<HEAD><style>\n@import url('https://fonts.googleapis.com/css2?family=Sora:wght@100..900&display=swap');"
            "\n</style>\n</head><p>Sora</p>");
  // With neither a style nor a head, the new element goes at the start of the page.
  EXPECT_EQ(inject_missing_font_faces("<p>Orbitron</p>"),
            "<style>\n@import url('https://fonts.googleapis.com/css2?family=Orbitron:wght@100..900&display=swap');"
            "\n</style>\n<p>Orbitron</p>");
  EXPECT_EQ(inject_missing_font_faces("<p>plain</p>"), "<p>plain</p>");
}

// Puts a stand-in "node" first on the search path for the life of the object.
class NodeOnPath {
 public:
  NodeOnPath(const std::filesystem::path& dir, const std::string& script) : saved_(base::env::get("PATH")) {
    // An empty script writes no file, so node cannot be found at all.
    if (!script.empty()) {
      // The temporary stream closes at the end of this statement, so the script is complete and no
      // longer open for writing before it is run.
      std::ofstream(dir / "node") << script;
      std::filesystem::permissions(dir / "node", std::filesystem::perms::owner_all);
    }
    base::env::set_overlay("PATH", dir.string());
  }
  // Puts the saved path back, or a usual system path when PATH was unset, so later tests can find
  // the real node again.
  ~NodeOnPath() { base::env::set_overlay("PATH", saved_.value_or("/usr/local/bin:/usr/bin:/bin")); }

 private:
  std::optional<std::string> saved_;
};

// Needs a real node on PATH. Node prints the file position and source excerpt before the error,
// and the summary must skip those and take the line starting with "SyntaxError:".
TEST(ScriptSyntaxProbe, ReportsNodesErrorLine) {
  std::string page = with("const tl = gsap", "const broken = ;\n  const tl = gsap");
  Problems p = validate_hyperframes_block_contract(page);
  // Stops here on a wrong count, since the next line reads p[0].
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], "inline <script> has invalid syntax: SyntaxError: Unexpected token ';'");
  // Scripts with a src, blank bodies and script text inside block comments are not probed.
  EXPECT_EQ(inline_script_syntax_problems("<script src='a.js'>oops(</script><script>  \n</script>"), Problems{});
}

// The script is broken on purpose: if any node were run it would be reported, so an empty result
// shows that the probe gave up at the lookup.
TEST(ScriptSyntaxProbe, SkippedWithoutNode) {
  qtest::TempDir empty;
  // Declared after the directory and therefore destroyed first, so PATH is restored before the
  // directory goes.
  NodeOnPath path(empty.path(), "");
  EXPECT_EQ(inline_script_syntax_problems("<script>const = ;</script>"), Problems{});
}

TEST(ScriptSyntaxProbe, SummaryRuleAndTemporaryFilesRemoved) {
  qtest::TempDir dir;
  std::string log = (dir.path() / "files.log").string();
  NodeOnPath path(dir.path(), "#!/bin/sh\necho \"$2\" >> " + log +
                                  "\ncase \"$(/bin/cat \"$2\")\" in\n  ok*) exit 0;;\n  named*) printf '\\n  at x\\n  "
                                  "TypeError: no\\n' >&2; exit 1;;\n  plain*) printf '\\n  first line \\nsecond\\n' "
                                  ">&2; exit 1;;\nesac\nexit 1\n");
  // Covers the three summary outcomes. "named" prints "at x" first, yet the later "TypeError: no"
  // wins; "plain" has no error line, so its first non-blank line is used, trimmed; "silent" prints
  // nothing and gets the fixed text. The upper-case module script is probed like the others.
  Problems p = inline_script_syntax_problems(
      "<script>ok</script><SCRIPT type='module'>named</SCRIPT><script>plain</script><script>silent</script>");
  EXPECT_EQ(p, (Problems{"inline <script> has invalid syntax: TypeError: no",
                         "inline <script> has invalid syntax: first line",
                         "inline <script> has invalid syntax: syntax error"}));
  // The log outlives the probe's own files, so it can show that each one ended in ".js" and is
  // gone, whether node accepted or rejected it.
  std::ifstream in(log);
  int files = 0;
  for (std::string file; std::getline(in, file); ++files) {
    EXPECT_TRUE(file.ends_with(".js")) << file;
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
  // One file per script, four in all; this also keeps the loop above from passing on an empty log.
  EXPECT_EQ(files, 4);
}

TEST(ScriptSyntaxProbe, SlowNodeIsSkippedAtTheTimeLimit) {
  qtest::TempDir dir;
  std::string log = (dir.path() / "files.log").string();
  NodeOnPath path(dir.path(), "#!/bin/sh\necho \"$2\" >> " + log + "\n/bin/sleep 30\nexit 1\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(inline_script_syntax_problems("<script>x(</script>", std::chrono::milliseconds(300)), Problems{});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::ifstream in(log);
  std::string file;
  // A logged name proves that node really started, so the empty result comes from the time limit.
  // The script file must be removed on this path as well.
  ASSERT_TRUE(std::getline(in, file));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ScriptSyntaxProbe, VerdictsAreKeptPerScriptButNotForATimeOut) {
  qtest::TempDir dir;
  std::string log = (dir.path() / "calls.log").string();
  // A slow script that was allowed to finish would fall through to the error line and exit 1, so
  // waiting for it would show up as a problem.
  NodeOnPath path(dir.path(), "#!/bin/sh\necho call >> " + log +
                                  "\ncase \"$(/bin/cat \"$2\")\" in\n  ok*) exit 0;;\n  slow*) /bin/sleep 30;;\nesac\n"
                                  "echo 'SyntaxError: bad' >&2\nexit 1\n");
  // Reopens the log on each call to see lines added since; a log not yet created counts as 0.
  auto calls = [&log] {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const std::string page = "<script>ok</script><script>bad(</script>";
  const Problems expected{"inline <script> has invalid syntax: SyntaxError: bad"};
  EXPECT_EQ(inline_script_syntax_problems(page), expected);
  EXPECT_EQ(calls(), 2);
  // The second load must give the same problems with no new run, which shows that the accepted
  // script and the rejected one are both remembered.
  EXPECT_EQ(inline_script_syntax_problems(page), expected);
  EXPECT_EQ(calls(), 2);
  // Both rounds must start node, taking the count from 2 to 4. If the first time-out had been
  // stored as a verdict, the second round would be answered from memory and the count would stop
  // at 3.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(inline_script_syntax_problems("<script>slow</script>", std::chrono::milliseconds(200)), Problems{});
  EXPECT_EQ(calls(), 4);
}

}  // namespace
}  // namespace marketing::hyperframes
