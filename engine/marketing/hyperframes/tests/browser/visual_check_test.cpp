/*
 * Tests for the visual check, which plays a page's timeline in a real browser and reports text
 * that is too small, overlapping, cut off or too tightly spaced. Small builder functions make the
 * probe pages and the expected messages, and run_visual_qa returns the problems while handing
 * failures of the check itself to a callback. Layout defects are therefore expected with no
 * callback, and a broken tool with one callback and one "unavailable" problem. The later tests
 * turn to the surroundings: deep temporary folders, a page that hangs, missing tools, and files or
 * processes left behind. Browser choice and module folder come from environment overlays that the
 * fixture sets again around each test.
 */
#include "marketing/hyperframes/visual_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>

#include "base/busy_machine.h"
#include "browser_tools.h"
#include "hyperframes_folders_env.h"
#include "support/browser_start.h"
#include "support/process_env.h"
#include "support/process_mark.h"
#include "support/temp_dir.h"

namespace marketing::hyperframes {
namespace {

namespace fs = std::filesystem;

// A 1920 x 1080 page with `body` inside the root and `script` after it; the
// registered timeline is a real paused GSAP timeline unless `script`
// registers its own.
std::string page(const std::string& body, const std::string& script = "",
                 const std::string& duration = " data-duration=\"2\"") {
  // The .box class fixes 400 x 100 px at an absolute position, so the overlap cases can set exact
  // shares through the left offset alone. The duration is a whole attribute with its leading
  // blank, which lets a caller leave it out or make it malformed. window.__timelines exists before
  // the script text runs, so a script can assign its "probe" entry directly, under the same name
  // as the root's composition id.
  return "<!doctype html>\n<html><head><style>body{margin:0;background:#000}#root{position:relative;width:1920px;"
         "height:1080px;overflow:hidden;color:#fff;font-family:sans-serif}.box{position:absolute;margin:0;"
         "width:400px;height:100px;font-size:40px;line-height:100px;overflow:hidden}</style></head>\n<body>\n"
         "<div id=\"root\" data-composition-id=\"probe\" data-width=\"1920\" data-height=\"1080\" data-start=\"0\"" +
         duration + ">\n" + body + "\n</div>\n<script>\nwindow.__timelines = window.__timelines || {};\n" +
         (script.empty() ? "window.__timelines[\"probe\"] = gsap.timeline({ paused: true }).to(\"#root\", { opacity: 1, "
                           "duration: 2 }, 0);\n"
                         : script) +
         "</script>\n</body>\n</html>\n";
}

// A registered object whose seek writes the sought time into a 12 px label,
// so every sample time shows up as its own small-text problem.
const std::string kTimeStamper =
    "window.__timelines[\"probe\"] = { seek(t) { document.getElementById(\"stamp\").textContent = \"t\" + "
    "t.toFixed(2); return this; } };\n";

// Time and size are passed as text because the messages are compared whole: the time must be
// written with two decimals, as in "0.00".
std::string small(const std::string& text, const std::string& t, const std::string& size = "12") {
  return "text \"" + text + "\" renders at " + size + "px at t=" + t +
         "s, below the 16px floor for reliable legibility once encoded to video";
}

std::string overlap(const std::string& a, const std::string& b, const std::string& t) {
  return "text \"" + a + "\" overlaps text \"" + b + "\" at t=" + t +
         "s -- stagger their timing or reposition so their boxes never cross";
}

class VisualCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Q_SKIP_WITHOUT_BROWSER_TOOLS();
    hyperframes_test::point_at_browser_tools();
  }
  // Tests in this fixture override single variables, so the tools are pointed at afresh before the
  // next test.
  void TearDown() override {
    hyperframes_test::point_at_browser_tools();
    EXPECT_EQ(mark_.survivors(), std::vector<std::string>{});  // no browser outlives a check
  }

  qtest::ProcessMark mark_;
};

// A defect that lasts through the timeline is reported once, with the time of the first sample
// that shows it, so the expected lists also prove that later samples add no repeats.
TEST_F(VisualCheckTest, ReportsEachLayoutDefectOnceWithItsFirstSample) {
  struct Case {
    const char* name;
    std::string page;
    std::vector<std::string> expected;
  };
  // With boxes 400 px wide, Alpha spans 100 to 500. Beta at 460 shares 40 px, or 10%, and is let
  // pass; at 420 it shares 80 px, or 20%, and is reported. The moving label starts at 1000 and
  // jumps by -580 to the same 420 at 1 s, and is first caught at the 1.20 s sample. A spacing of
  // -4 px at 40 px type is -0.100em. Opacity 0.4 hides text from the check, 0.5 does not.
  const std::vector<Case> cases = {
      {"clean page", page("<h1 class=\"box\" style=\"left:100px;top:100px\">Clean</h1>"), {}},
      {"12 px caption",
       page("<p style=\"position:absolute;left:100px;top:900px;font-size:12px;margin:0\">Tiny caption</p>"),
       {small("Tiny caption", "0.00")}},
      {"overlap of 10% of the smaller box",
       page("<div class=\"box\" style=\"left:100px;top:100px\">Alpha</div>"
            "<div class=\"box\" style=\"left:460px;top:100px\">Beta</div>"),
       {}},
      {"overlap of 20%",
       page("<div class=\"box\" style=\"left:100px;top:100px\">Alpha</div>"
            "<div class=\"box\" style=\"left:420px;top:100px\">Beta</div>"),
       {overlap("Alpha", "Beta", "0.00")}},
      {"moving label first overlaps at its first sample past the jump",
       page("<div class=\"box\" style=\"left:100px;top:100px\">Alpha</div>"
            "<div id=\"mover\" class=\"box\" style=\"left:1000px;top:100px\">Beta</div>",
            "window.__timelines[\"probe\"] = gsap.timeline({ paused: true }).set(\"#mover\", { x: -580 }, 1)"
            ".to(\"#root\", { opacity: 1, duration: 2 }, 0);\n"),
       {overlap("Alpha", "Beta", "1.20")}},
      {"inline emphasis inside its sentence",
       page("<p style=\"position:absolute;left:100px;top:300px;font-size:40px;margin:0\">A sentence with "
            "<em>one</em> word</p>"),
       {}},
      {"text under a parent at opacity 0.4 is not measured",
       page("<div style=\"opacity:0.4\"><p style=\"font-size:12px\">Faded</p></div>"), {}},
      {"text under a parent at opacity 0.5 is",
       page("<div style=\"opacity:0.5\"><p style=\"font-size:12px;margin:0\">Half</p></div>"),
       {small("Half", "0.00")}},
      {"a heading wider than the frame, once",
       page("<h1 style=\"position:absolute;left:0;top:200px;white-space:nowrap;font-size:200px;margin:0\">"
            "A headline far too wide for any frame</h1>"),
       {"text \"A headline far too wide for any frame\" is clipped or drifts outside the frame at t=0.00s -- keep it "
        "inside the composition bounds through the whole timeline"}},
      {"tight tracking",
       page("<p style=\"position:absolute;left:100px;top:500px;font-size:40px;letter-spacing:-4px;margin:0\">"
            "Squeezed</p>"),
       {"text \"Squeezed\" has -0.100em letter-spacing at t=0.00s, tighter than the -0.05em floor -- glyphs start "
        "overlapping each other; resize or wrap the text instead of compressing tracking to make it fit"}},
      {"no duration: sampled at 0, 0.75, 1.5, 2.25, 3, 4 and 5 s",
       page("<p id=\"stamp\" style=\"position:absolute;left:100px;top:100px;font-size:12px;margin:0\">t</p>",
            kTimeStamper, ""),
       {small("t0.00", "0.00"), small("t0.75", "0.75"), small("t1.50", "1.50"), small("t2.25", "2.25"),
        small("t3.00", "3.00"), small("t4.00", "4.00"), small("t5.00", "5.00")}},
  };
  // Checks share nothing, so they run side by side, at most one for every
  // two cores (and three at most): each browser keeps about two busy, and
  // more at once would measure the machine rather than the check.
  const std::size_t at_once = std::clamp<std::size_t>(base::usable_cores() / 2, 1, 3);
  // One slot per case is laid out in advance, so parallel runs write to different elements and
  // need no lock, and the outer vector never moves while they do.
  std::vector<std::vector<VisualQaError>> errors(cases.size());
  // Cases go in batches, and a batch ends before the next begins. With 11 cases and three at once,
  // the batches hold 3, 3, 3 and 2. The lower bound of 1 on at_once matters on a single core,
  // where 1 / 2 is 0 and the loop would never move on.
  for (std::size_t first = 0; first < cases.size(); first += at_once) {
    std::vector<std::future<std::vector<std::string>>> runs;
    const std::size_t end = std::min(cases.size(), first + at_once);
    for (std::size_t i = first; i < end; ++i)
      runs.push_back(std::async(std::launch::async, [&, i] {
        // The index is captured by value because the loop goes on changing i while the threads
        // run. The rest is captured by reference, which holds because the futures are waited for
        // before this batch's scope ends.
        return run_visual_qa(cases[i].page, DEFAULT_SAMPLE_FRACTIONS,
                             [&, i](const VisualQaError& e) { errors[i].push_back(e); });
      }));
    for (std::size_t i = first; i < end; ++i) {
      // get() waits for the run to finish, so errors[i] may be read on the next line without
      // racing the callback. Futures are numbered from the start of the batch, hence i - first.
      EXPECT_EQ(runs[i - first].get(), cases[i].expected) << cases[i].name;
      EXPECT_TRUE(errors[i].empty()) << cases[i].name << ": " << (errors[i].empty() ? "" : errors[i][0].message);
    }
  }
}

// "1.2.3" starts like a number but is none. The check must not fall back to a partial value or to
// the sample times for a missing duration, but has to report itself as unavailable.
TEST_F(VisualCheckTest, DurationThatIsNoNumberGivesNoResult) {
  std::vector<VisualQaError> errors;
  auto problems = run_visual_qa(page("<h1>One</h1>", "", " data-duration=\"1.2.3\""), DEFAULT_SAMPLE_FRACTIONS,
                                [&](const VisualQaError& e) { errors.push_back(e); });
  EXPECT_EQ(problems, std::vector<std::string>{
                          "Visual QA unavailable: HyperFrames timeline/browser check failed (unknown failure)"});
  // A fatal assertion, since errors[0] is read next and an empty vector must not be indexed.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, "WorkerError");
}

// A user's temporary folder is often deep; the browser's own socket must
// stay short however deep it is.
TEST_F(VisualCheckTest, ALongTemporaryFolderStillChecks) {
  // Declared before the temporary folder and so destroyed after it, once the test no longer needs
  // its changed TMPDIR.
  qtest::SavedProcessEnv saved_env;
  qtest::TempDir tmp("q-visual-deep-");
  // Unix socket paths are limited to about 108 bytes on Linux, so a socket placed below a folder
  // this deep could not be bound.
  const fs::path deep = qtest::make_deep_folder(tmp.path());
  ::setenv("TMPDIR", deep.c_str(), 1);
  std::vector<VisualQaError> errors;
  auto problems = run_visual_qa(
      page("<p style=\"position:absolute;left:100px;top:900px;font-size:12px;margin:0\">Tiny caption</p>"),
      DEFAULT_SAMPLE_FRACTIONS, [&](const VisualQaError& e) { errors.push_back(e); });
  // The page has a known defect on purpose: finding the caption proves that the browser really
  // ran, which an empty result would show less clearly.
  EXPECT_EQ(problems, std::vector<std::string>{small("Tiny caption", "0.00")});
  EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0].message);
  EXPECT_TRUE(fs::is_empty(deep)) << "the check left files behind";
}

// Every process whose command line names `needle`.
std::vector<std::string> processes_naming(const std::string& needle) {
  std::vector<std::string> found;
  // Not everything in /proc is a process. Entries without a cmdline file, and processes that end
  // during the scan, read as an empty string and so do not match.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // The kernel parts the arguments with NUL bytes. std::string keeps them and find() searches
    // past them, but the needle has to lie within a single argument.
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    // The folder name is the process id, so a failing comparison prints which processes are left.
    if (cmdline.find(needle) != std::string::npos) found.push_back(entry.path().filename().string());
  }
  return found;
}

TEST_F(VisualCheckTest, HangingSeekCostsTheHardLimitAndLeavesNothingBehind) {
  // The page, the profile and the browser all live under this private
  // temporary folder, so what outlives the check can be found.
  qtest::TempDir tmp("q-visual-hang-");
  const char* previous = std::getenv("TMPDIR");
  // The value is copied before setenv, because the pointer from getenv may no longer be valid
  // afterwards. Later on, previous serves only to tell whether the variable was set at all.
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::vector<VisualQaError> errors;
  const auto start = std::chrono::steady_clock::now();
  // The plain limit, whatever the machine's load: it is the one reported.
  auto problems =
      run_visual_qa(page("<h1>Stuck</h1>", "window.__timelines[\"probe\"] = { seek(t) { for (;;) {} } };\n"),
                    DEFAULT_SAMPLE_FRACTIONS, [&](const VisualQaError& e) { errors.push_back(e); },
                    std::chrono::seconds(20));
  // Taken right after the call, so that the upper bound below measures the check and not the
  // clean-up of the test.
  const auto took = std::chrono::steady_clock::now() - start;
  // Restored before the expectations, because a failing ASSERT leaves the test at once and would
  // leave TMPDIR pointing at a deleted folder. A variable that was not set before is removed, not
  // set to an empty text.
  if (previous) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");

  EXPECT_EQ(problems, std::vector<std::string>{"Visual QA unavailable: HyperFrames timeline/browser check failed "
                                               "(worker exceeded 20.0s)"});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, "TimeoutError");
  EXPECT_EQ(errors[0].message, "worker exceeded 20.0s");
  // The endless loop in seek() can be ended only from outside, so less than 20 s would mean that
  // the check gave up for another reason. The 5 s above the limit leave room for stopping the
  // browser and removing its files.
  EXPECT_GE(took, std::chrono::seconds(20));
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // The temporary folder's name is unique to this test, so a process that has it on its command
  // line, for instance as a profile path, belongs to this check.
  EXPECT_EQ(processes_naming(tmp.path().string()), std::vector<std::string>{});
}

// A check that could not run must not look like one that found nothing. The page itself has no
// defects, so a problem in these cases can come only from the tools.
TEST_F(VisualCheckTest, UnavailableToolsAreProblemsNeverACleanPage) {
  qtest::TempDir empty("q-no-modules-");
  const fs::path not_a_browser = empty.path() / "not-a-browser";
  {
    // The inner block closes the file before it is made executable and started; Linux will not run
    // a file that is still open for writing.
    std::ofstream out(not_a_browser);
    out << "#!/bin/sh\nexit 3\n";
  }
  fs::permissions(not_a_browser, fs::perms::owner_all);
  const std::string clean = page("<h1 class=\"box\" style=\"left:100px;top:100px\">Clean</h1>");
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    bool available;
    std::string detail_part;
  };
  // The second case is the odd one out: a browser path that does not exist gives way to the
  // installed Chromium and the check succeeds. A file that exists but is no browser is used as
  // given, and its failure is reported.
  const std::vector<Case> cases = {
      {"no puppeteer-core", "QUORVANE_BROWSER_MODULES", empty.path().string(), false, "puppeteer-core"},
      {"browser variable naming a missing file: Debian's Chromium", "HYPERFRAMES_BROWSER_PATH",
       "/nonexistent/chrome", true, ""},
      {"browser variable naming no browser", "HYPERFRAMES_BROWSER_PATH", not_a_browser.string(), false, ""},
  };
  for (const auto& c : cases) {
    // All variables are set again for each case, since the previous one has overridden one of them
    // and two overrides at once would blur which one caused the failure.
    hyperframes_test::point_at_browser_tools();
    base::env::set_overlay(c.variable, c.value);
    std::vector<VisualQaError> errors;
    auto problems = run_visual_qa(clean, DEFAULT_SAMPLE_FRACTIONS, [&](const VisualQaError& e) { errors.push_back(e); });
    if (c.available) {
      EXPECT_EQ(problems, std::vector<std::string>{}) << c.name;
      EXPECT_TRUE(errors.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(problems.size(), 1u) << c.name;
    EXPECT_TRUE(problems[0].starts_with("Visual QA unavailable: HyperFrames timeline/browser check failed (")) << c.name;
    EXPECT_NE(problems[0].find(c.detail_part), std::string::npos) << c.name << ": " << problems[0];
    ASSERT_EQ(errors.size(), 1u) << c.name;
    // The returned problem and the callback must tell the same failure: the problem's text
    // contains the error's kind and message joined by a colon.
    EXPECT_NE(problems[0].find(errors[0].kind + ": " + errors[0].message), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace marketing::hyperframes
