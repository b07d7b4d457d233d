#include "marketing/hyperframes/cli_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>

#include "block_page_fixture.h"
#include "browser_tools.h"
#include "gsap_cdn_standin.h"
#include "hyperframes_folders_env.h"
#include "marketing/hyperframes/problem_tiers.h"
#include "marketing/hyperframes/cli_command.h"
#include "marketing/hyperframes/gsap_loader.h"
#include "marketing/hyperframes/visual_check.h"
#include "support/process_mark.h"
#include "support/temp_dir.h"

namespace marketing::hyperframes {
namespace {

namespace fs = std::filesystem;
using Problems = std::vector<std::string>;

// Problems follow a fixed section order with lint before contrast, whatever the order in the JSON,
// so callers get a stable list. Text that cannot be read as a report, or an object with no known
// section, has to yield a problem; an empty list would pass for a clean page.
TEST(CliCheckReport, ErrorFindingsBecomeProblemsInSectionOrder) {
  struct Case {
    const char* name;
    std::string output;
    Problems expected;
  };
  // The object with only "ok": true separates a report that found nothing from one that says
  // nothing: a section with an empty findings array is enough to count as clean, the flag alone is
  // not. A null findings value, as in the runtime section of the order case, is passed over
  // without an error.
  const std::vector<Case> cases = {
      {"one layout error; warnings and infos give nothing",
       R"({"layout": {"findings": [{"severity": "error", "message": "Text overflows its box", "code": "overflow"},
           {"severity": "warning", "message": "w"}, {"severity": "info", "message": "i"}]}})",
       {"[hyperframes layout] Text overflows its box"}},
      {"empty message falls back to the code",
       R"({"lint": {"findings": [{"severity": "error", "message": "", "code": "composition_file_too_large"}]}})",
       {"[hyperframes lint] composition_file_too_large"}},
      {"neither message nor code",
       R"({"motion": {"findings": [{"severity": "error"}]}})", {"[hyperframes motion] unspecified issue"}},
      {"sections read in their fixed order, not the report's",
       R"({"contrast": {"findings": [{"severity": "error", "message": "c"}]}, "lint": {"findings": [{"severity":
           "error", "message": "l"}]}, "runtime": {"findings": null}})",
       {"[hyperframes lint] l", "[hyperframes contrast] c"}},
      {"findings that are not objects are skipped",
       R"({"runtime": {"findings": ["boom", 3, {"severity": "error", "message": "real"}]}})",
       {"[hyperframes runtime] real"}},
      {"a clean report", R"({"ok": true, "lint": {"findings": []}, "layout": {"findings": []}})", {}},
      {"empty output", "", {"HyperFrames CLI returned invalid JSON"}},
      {"not JSON", "Error: cannot find module", {"HyperFrames CLI returned invalid JSON"}},
      {"JSON but no object", "[1, 2]", {"HyperFrames CLI returned invalid JSON"}},
      {"an object without any section", R"({"ok": true})", {"HyperFrames CLI returned invalid JSON"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_check_report_problems(c.output), c.expected) << c.name;
}

TEST(CliCheckProjectFile, IsOneLineWithTheSchemaHost) {
  EXPECT_EQ(cli_check_project_file(base::env::of({})),
            "{\"$schema\": \"https://hyperframes.heygen.com/schema/hyperframes.json\", \"paths\": {\"blocks\": \".\"}}");
  // The configured base ends in a slash and the path is joined with a single one, so the result
  // holds "example/schema" and not "example//schema".
  EXPECT_EQ(cli_check_project_file(base::env::of({{"QUORVANE_HYPERFRAMES_SCHEMA_BASE", "https://schema.example/"}})),
            "{\"$schema\": \"https://schema.example/schema/hyperframes.json\", \"paths\": {\"blocks\": \".\"}}");
}

// Checks run by a command line of the test's own: a shell script that
// answers what each case needs.
class CliCheckScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::env::set_overlay("QUORVANE_NODE", "");
    base::env::set_overlay("HYPERFRAMES_BROWSER_PATH", "");
  }
  // The overlay would otherwise still name a script inside dir_, which is deleted with the fixture
  // right after this, and a later test would try to run it.
  void TearDown() override { base::env::set_overlay("QUORVANE_HYPERFRAMES_CLI", ""); }

  // Installs `body` as the command line; the script runs with "check
  // --json ." in the check's folder.
  void use_script(const std::string& body) {
    // The running number gives each script a new path within the test.
    // TransientProblemsAreRetriedOnce also builds its counter file names from it.
    const fs::path script = dir_.path() / ("cli-" + std::to_string(++scripts_) + ".sh");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // That has to happen before the script is run, since Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(script) << "#!/bin/sh\n" << body;
    fs::permissions(script, fs::perms::owner_all);
    base::env::set_overlay("QUORVANE_HYPERFRAMES_CLI", script.string());
  }
  fs::path file(const std::string& name) const { return dir_.path() / name; }

  qtest::TempDir dir_{"q-cli-check-"};
  int scripts_ = 0;
};

// A run is repeated when its problems are transient ones, such as a reset connection or a
// navigation time-out, and the repeat's report is the one that counts. One lasting problem beside
// a transient one rules the repeat out, as a second run could not clear the page anyway.
TEST_F(CliCheckScriptTest, TransientProblemsAreRetriedOnce) {
  const std::string transient =
      R"({"runtime": {"findings": [{"severity": "error", "message": "Failed to load x: net::ERR_CONNECTION_RESET"}]}})";
  // This is a bare finding, not a whole report: the third case splices it into an open findings
  // array after the transient one.
  const std::string other = R"({"severity": "error", "message": "chart is not defined"})";
  struct Case {
    const char* name;
    std::vector<std::string> runs;  // the report of each run in turn
    Problems expected;
    int runs_made;
  };
  // In the second case a clean third report lies ready. A loop that retried too often would
  // therefore return no problems as well as raise the count to 3, and both expectations would
  // catch it.
  const std::vector<Case> cases = {
      {"transient, then clean", {transient, R"({"runtime": {"findings": []}})"}, {}, 2},
      {"transient twice: no third run",
       {transient, transient, R"({"runtime": {"findings": []}})"},
       {"[hyperframes runtime] Failed to load x: net::ERR_CONNECTION_RESET"},
       2},
      {"transient beside another problem: not repeated",
       {R"({"runtime": {"findings": [{"severity": "error", "message": "navigation timeout of 3000 ms"}, )" + other +
            "]}}",
        R"({"runtime": {"findings": []}})"},
       {"[hyperframes runtime] navigation timeout of 3000 ms", "[hyperframes runtime] chart is not defined"},
       1},
      {"a clean first run", {R"({"lint": {"findings": []}})"}, {}, 1},
  };
  for (const auto& c : cases) {
    // The name is taken before use_script raises scripts_, so the cases use count-0, count-1 and
    // so on. Sharing one file would let a case start from its predecessor's count and answer with
    // the wrong report.
    const fs::path counter = file(std::string("count-") + std::to_string(scripts_));
    // Each run is a new shell process, so the run number has to live in a file. The first run
    // finds none and falls back to 0, then adds one and writes 1 back before it answers.
    std::string body = "n=$(cat '" + counter.string() + "' 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > '" +
                       counter.string() + "'\ncase $n in\n";
    // Run n prints report n, counted from 1. The quoted 'JSON' marker keeps the shell from
    // expanding dollar signs or backquotes inside the report.
    for (std::size_t i = 0; i < c.runs.size(); ++i)
      body += std::to_string(i + 1) + ") cat <<'JSON'\n" + c.runs[i] + "\nJSON\n;;\n";
    body += "esac\n";
    use_script(body);
    EXPECT_EQ(run_hyperframes_cli_check(hyperframes_test::kValidPage), c.expected) << c.name;
    // If the script never ran there is no counter file, the read fails and made stays 0, which
    // differs from the expected count in each case.
    std::ifstream in(counter);
    int made = 0;
    in >> made;
    EXPECT_EQ(made, c.runs_made) << c.name;
  }
}

// A library that could not be fetched is reported by the checker as faults
// of the page: its failed load, the name the page's scripts miss and a
// timeline that does not move. They become one problem in the user's words,
// with no setting to change; the page's own findings stay as they are.
TEST_F(CliCheckScriptTest, AnUnloadedLibraryIsOneProblemInTheUsersWords) {
  // Builds a report from section names and messages, with severity "error" throughout. A length
  // above 1 means that something follows the opening brace, so a comma is due. Messages go in
  // unescaped and must hold no quotes or backslashes. Sections are pairs in a vector, so they are
  // written in the order given.
  auto report = [&](std::vector<std::pair<std::string, std::vector<std::string>>> sections) {
    std::string json = "{";
    for (const auto& [section, messages] : sections) {
      json += (json.size() > 1 ? ", \"" : "\"") + section + "\": {\"findings\": [";
      for (std::size_t i = 0; i < messages.size(); ++i)
        json += (i ? ", " : "") + std::string(R"({"severity": "error", "message": ")") + messages[i] + "\"}";
      json += "]}";
    }
    return json + "}";
  };
  // The address comes from gsap_loader_url() and not from a literal, so the expected text follows
  // whatever loader address is in force.
  const std::string told = "[hyperframes runtime] The animation library (GSAP) could not be loaded from " +
                           gsap_loader_url() +
                           ", so the check could not run the page's scripts; this is no fault of the page. Check the "
                           "network connection, then check the page again.";
  struct Case {
    const char* name;
    std::string report;
    Problems expected;
  };
  // The last two cases mark the border of the rule. A missing gsap name is enough by itself to
  // blame the library, while a timeline that stands still is not: without a failed load or a
  // missing name beside it, it stays a layout finding. In the first case three findings from two
  // sections shrink to one, and the lint finding before them is untouched.
  const std::vector<Case> cases = {
      {"offline: every trace of the missing library is one problem",
       report({{"lint", {"Composition has no title"}},
               {"runtime", {"Failed to load npm/gsap@3.14.2/dist/gsap.min.js: net::ERR_NAME_NOT_RESOLVED",
                            "gsap is not defined"}},
               {"layout", {"Timeline did not advance under seek; every green verdict on this run is unreliable."}}}),
       {"[hyperframes lint] Composition has no title", told}},
      {"only the missing name", report({{"runtime", {"ReferenceError: gsap is not defined"}}}), {told}},
      {"a timeline that does not move, with the library loaded, is the page's",
       report({{"layout", {"Timeline did not advance under seek; every green verdict on this run is unreliable."}}}),
       {"[hyperframes layout] Timeline did not advance under seek; every green verdict on this run is unreliable."}},
  };
  for (const auto& c : cases) {
    use_script("cat <<'JSON'\n" + c.report + "\nJSON\n");
    EXPECT_EQ(run_hyperframes_cli_check(hyperframes_test::kValidPage), c.expected) << c.name;
  }
}

TEST_F(CliCheckScriptTest, FailuresAreProblemsOfTheirOwn) {
  struct Case {
    const char* name;
    std::string script;  // empty: QUORVANE_HYPERFRAMES_CLI names a missing file
    Problems expected;
  };
  // The exit code does not show up in the result: exit 1 with plain text and exit 7 with no output
  // give the same problem, because what counts is that no report could be read.
  const std::vector<Case> cases = {
      {"output that is no JSON", "echo 'Error: something broke'\nexit 1\n", {"HyperFrames CLI returned invalid JSON"}},
      {"a crash before any output", "exit 7\n", {"HyperFrames CLI returned invalid JSON"}},
      {"a run past the limit", "sleep 30\n",
       {"HyperFrames CLI check timed out after 2 s: the checker did not finish, so the page was not judged; check it "
        "again when the machine is less busy"}},
      {"no command line installed", "", {"HyperFrames CLI is unavailable: " + file("missing-cli").string() + " was not found"}},
  };
  for (const auto& c : cases) {
    if (c.script.empty()) base::env::set_overlay("QUORVANE_HYPERFRAMES_CLI", file("missing-cli").string());
    else use_script(c.script);
    const auto start = std::chrono::steady_clock::now();
    // The limit of 1500 ms is short to keep the test quick, and the message gives it in whole
    // seconds as 2 s, not cut down to 1.
    EXPECT_EQ(run_hyperframes_cli_check(hyperframes_test::kValidPage, std::chrono::milliseconds(1500)), c.expected)
        << c.name;
    // The sleeping script would take 30 s if left to finish, so staying below 10 s shows that the
    // run was ended at its limit and not merely reported as late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
  base::env::set_overlay("QUORVANE_HYPERFRAMES_CLI", "");
  EXPECT_EQ(run_hyperframes_cli_check(hyperframes_test::kValidPage).size(), 1u);
  // Just the start of the message is compared here; the "missing-cli" case above already pins the
  // full wording with its path.
  EXPECT_TRUE(run_hyperframes_cli_check(hyperframes_test::kValidPage)[0].starts_with("HyperFrames CLI is unavailable: "));
}

// The script sends what it sees back through the one channel the check returns, the message of a
// lint finding, as four fields parted by bars: browser, working folder, number of lines with the
// loader, and project file. Double quotes are stripped from the project file because they would
// end the JSON string early.
TEST_F(CliCheckScriptTest, RunsInAFolderOfItsOwnWithThePageAndTheRendersBrowser) {
  // The script reports its browser, its folder and whether the page got the
  // loader, then the test looks at what is left.
  use_script(
      "loader=$(grep -c 'npm/gsap@3.14.2/dist/gsap.min.js' index.html)\n"
      "printf '{\"lint\": {\"findings\": [{\"severity\": \"error\", \"message\": \"%s|%s|%s|%s\"}]}}' "
      "\"$HYPERFRAMES_BROWSER_PATH\" \"$PWD\" \"$loader\" \"$(cat hyperframes.json | tr -d '\"')\"\n");
  // An empty file is enough, since the choice depends on the path existing and the script never
  // starts a browser.
  const fs::path existing = file("some-browser");
  std::ofstream(existing) << "";
  struct Case {
    const char* name;
    std::string browser;
    std::string expected_browser;
  };
  const std::vector<Case> cases = {
      {"an existing browser stays", existing.string(), existing.string()},
      {"a missing one gives way to Debian's Chromium", "/nonexistent/chrome", "/usr/bin/chromium"},
      {"none set: Debian's Chromium", "", "/usr/bin/chromium"},
  };
  // Two of the three cases expect /usr/bin/chromium to be chosen as the fallback, which cannot be
  // asked for where it is not installed.
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's Chromium is not installed";
  for (const auto& c : cases) {
    base::env::set_overlay("HYPERFRAMES_BROWSER_PATH", c.browser);
    auto problems = run_hyperframes_cli_check(hyperframes_test::kValidPage);
    ASSERT_EQ(problems.size(), 1u) << c.name;
    const std::string prefix = "[hyperframes lint] ";
    ASSERT_TRUE(problems[0].starts_with(prefix)) << problems[0];
    std::vector<std::string> parts;
    std::string rest = problems[0].substr(prefix.size());
    // Cuts off the text before each bar and drops it together with the bar. What remains after the
    // last bar is the fourth field, added after the loop. A bar within a field would change the
    // count, which the size check below catches before the fields are indexed.
    for (std::size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1))
      parts.push_back(rest.substr(0, bar));
    parts.push_back(rest);
    ASSERT_EQ(parts.size(), 4u) << problems[0];
    EXPECT_EQ(parts[0], c.expected_browser) << c.name;
    // The path is the script's own $PWD, so the folder did exist during the run and must be gone
    // by the time the call returns.
    EXPECT_FALSE(fs::exists(parts[1])) << c.name << ": the check's folder is left behind";
    EXPECT_EQ(parts[2], "1") << c.name << ": the page uses gsap. and gets the loader";
    EXPECT_EQ(parts[3], "{$schema: https://hyperframes.heygen.com/schema/hyperframes.json, paths: {blocks: .}}");
  }
}

TEST_F(CliCheckScriptTest, TheCheckersPageLoadLimitStretchesWithTheMachineUnlessSet) {
  // Its own default of 10 s ended sound runs on a busy machine with a
  // navigation time-out before the run's own limit.
  use_script(
      "printf '{\"lint\": {\"findings\": [{\"severity\": \"error\", \"message\": \"%s\"}]}}' "
      "\"$PRODUCER_PAGE_NAVIGATION_TIMEOUT_MS\"\n");
  // GoogleTest's ASSERT macros cannot be used in a lambda that returns a value, so an unexpected
  // count is recorded with EXPECT and an empty string is returned in place of reading problems[0].
  auto limit_given = [] {
    auto problems = run_hyperframes_cli_check(hyperframes_test::kValidPage);
    EXPECT_EQ(problems.size(), 1u);
    return problems.empty() ? std::string() : problems[0].substr(std::string("[hyperframes lint] ").size());
  };
  const long long plain = std::stoll(limit_given());
  // The stretch follows the machine's load at the moment of the run, so the value can only be held
  // between the plain limit and the one for the greatest stretch.
  EXPECT_GE(plain, CLI_CHECK_NAVIGATION_TIMEOUT.count());
  EXPECT_LE(plain, cli_check_navigation_timeout(MAX_CLI_CHECK_STRETCH).count());
  // 60000 ms lies above the 40 s that CliCheckLimit expects even for a factor of 9, so this value
  // cannot have come from the stretching and must have been passed through.
  base::env::set_overlay("PRODUCER_PAGE_NAVIGATION_TIMEOUT_MS", "60000");
  EXPECT_EQ(limit_given(), "60000");
  // The fixture's TearDown does not touch this variable, so it is cleared here to keep 60000 from
  // reaching later tests.
  base::env::set_overlay("PRODUCER_PAGE_NAVIGATION_TIMEOUT_MS", "");
}

// One stage fails by the page, one is clean and one fails by its tool, so the list shows both the
// order and that a failed stage does not stop those after it. Two problems in all mean that the
// clean command-line report adds none.
TEST_F(CliCheckScriptTest, FullTierRunsEveryCheckInOrder) {
  Q_SKIP_WITHOUT_BROWSER_TOOLS();
  hyperframes_test::point_at_browser_tools();
  const fs::path not_a_browser = file("not-a-browser");
  std::ofstream(not_a_browser) << "#!/bin/sh\nexit 3\n";
  fs::permissions(not_a_browser, fs::perms::owner_all);
  // This and use_script come after point_at_browser_tools(), which sets both the browser and the
  // command line and would overwrite them if it were called later.
  base::env::set_overlay("HYPERFRAMES_BROWSER_PATH", not_a_browser.string());
  use_script("echo '{\"lint\": {\"findings\": []}}'\n");
  const std::string page = hyperframes_test::with("data-start=\"0\" ", "");
  auto problems = full_problems(page);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "#root element is missing data-start=\"0\"");
  EXPECT_TRUE(problems[1].starts_with("Visual QA unavailable: HyperFrames timeline/browser check failed (")) << problems[1];
  hyperframes_test::point_at_browser_tools();
}

// The factor is load divided by cores, held between 1 and 4. A load of 5.0 on 2 cores gives 2.5,
// so 45 s becomes 112.5 s and 20 s becomes 50 s; 40.0 on 2 would give 20 and is held at 4, hence
// 180 s and 80 s. With 0 cores there is nothing to divide by and the plain limits stand.
TEST(CliCheckLimit, ABusyMachineStretchesTheLimit) {
  // The checker's limit and the visual check's, stretched alike.
  struct Case {
    double load;
    unsigned cores;
    long long seconds;
    long long visual_seconds;
  };
  const Case cases[] = {
      {0.3, 8, 45, 20},    // idle: the plain limit
      {8.0, 8, 45, 20},    // a core for every runnable process
      {16.0, 8, 90, 40},   // twice as many: twice as long
      {5.0, 2, 112, 50},   // a two-core machine running four tests
      {40.0, 2, 180, 80},  // never more than four times
      {1.0, 0, 45, 20},    // cores unknown
  };
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // duration_cast drops fractions, which is why the table holds 112 for a limit of 112.5 s.
  for (const auto& c : cases) {
    EXPECT_EQ(duration_cast<seconds>(cli_check_timeout(c.load, c.cores)).count(), c.seconds) << c.load << " on " << c.cores;
    EXPECT_EQ(duration_cast<seconds>(visual_qa_timeout(c.load, c.cores)).count(), c.visual_seconds)
        << c.load << " on " << c.cores;
  }
  // Without arguments the functions use the machine's present load, which a test cannot fix, so
  // only the range from the plain limit to four times it is checked.
  EXPECT_GE(cli_check_timeout(), CLI_CHECK_TIMEOUT);
  EXPECT_LE(cli_check_timeout(), CLI_CHECK_TIMEOUT * 4);
  EXPECT_GE(visual_qa_timeout(), seconds(20));
  EXPECT_LE(visual_qa_timeout(), seconds(80));
  // The checker's own page-load limit stretches alike.
  EXPECT_EQ(cli_check_navigation_timeout(1.0), seconds(10));
  // This overload takes the finished factor in place of load and cores: 2.5 turns 10 s into 25 s,
  // 0.5 is raised to 1 and 9.0 is lowered to 4.
  EXPECT_EQ(cli_check_navigation_timeout(2.5), seconds(25));
  EXPECT_EQ(cli_check_navigation_timeout(0.5), seconds(10));
  EXPECT_EQ(cli_check_navigation_timeout(9.0), seconds(40));
}

// The pinned command line itself, with its own Chromium run on the renders'
// browser and the animation library from the stand-in.
class CliCheckRealTool : public ::testing::Test {
 protected:
  void SetUp() override {
    Q_SKIP_WITHOUT_BROWSER_TOOLS();
    hyperframes_test::point_at_browser_tools();
    cdn_ = std::make_unique<hyperframes_test::GsapCdnStandin>();
  }
  void TearDown() override {
    cdn_.reset();
    // No checker, and no browser a checker started, outlives the test.
    EXPECT_EQ(mark_.survivors(), std::vector<std::string>{});
  }

  qtest::ProcessMark mark_;
  std::unique_ptr<hyperframes_test::GsapCdnStandin> cdn_;
};

TEST_F(CliCheckRealTool, CleanPageHasNoProblems) {
  // Takes the Google Fonts import out of the page, so that the verdict does not depend on reaching
  // that host.
  const std::string page = hyperframes_test::with(
      "@import url('https://fonts.googleapis.com/css2?family=Inter:wght@100..900&display=swap');\n", "");
  // The product's limit, stretched as the machine's load asks.
  EXPECT_EQ(run_hyperframes_cli_check(page), Problems{});
}

TEST_F(CliCheckRealTool, ATimeOutIsReportedAsSuchAndEndsTheCheckersBrowser) {
  // Every seek past the start hangs this page's browser: the checker never
  // finishes. The page still loads (the first seek is to 0), so on a slow
  // machine the checker's own page-load limit cannot answer first.
  const std::string page = hyperframes_test::with(
      "  window.__timelines = window.__timelines || {};",
      "  tl.eventCallback(\"onUpdate\", () => { if (tl.time() > 0) for (;;) {} });\n"
      "  window.__timelines = window.__timelines || {};");
  // Remembers a sighting, because the browser is gone again once the check returns. Without it,
  // finding no survivors at the end would also hold for a checker that never got as far as
  // starting a browser.
  std::atomic<bool> browser_seen{false};
  // The check blocks for its full 25 s, so it runs on a thread of its own while this one looks at
  // the marked processes every 200 ms.
  auto check = std::async(std::launch::async, [&] { return run_hyperframes_cli_check(page, std::chrono::seconds(25)); });
  while (check.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
    for (const auto& p : mark_.running())
      if (p.find("chromium") != std::string::npos) browser_seen = true;
  const auto problems = check.get();
  EXPECT_TRUE(browser_seen) << "the checker never started its browser";
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  // Comparing with the text for this exact limit tells the run's own time-out from a navigation
  // time-out reported by the checker.
  EXPECT_EQ(problems[0], cli_check_timed_out(std::chrono::seconds(25)));
  cdn_.reset();  // only the checker's own processes are left marked
  EXPECT_EQ(mark_.survivors(std::chrono::seconds(2)), std::vector<std::string>{});
}

TEST_F(CliCheckRealTool, TelemetryAndUpdateChecksAreOff) {
  // The command line's own report of its telemetry, in the environment every
  // render and check gets.
  qtest::TempDir home("q-cli-home-");
  auto env = resolve_node22_env();
  // A fresh home folder holds no saved telemetry choice, so the status printed must come from the
  // environment and not from the settings of whoever runs the test.
  env["HOME"] = home.path().string();
  base::ProcessSpec spec;
  spec.argv = hyperframes_cli_command("telemetry", {"status"}, std::nullopt, base::env::of(env));
  spec.env = env;
  auto result = base::run_process(spec, std::chrono::seconds(60));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The pattern allows any number of blanks after the label, so the tool's column width does not
  // matter, while the line break pins the end of the value.
  EXPECT_TRUE(std::regex_search(result.output, std::regex("Status: +disabled\n"))) << result.output;
  // The source matters as much as the status: it shows that the variable in the environment did
  // the switching off.
  EXPECT_TRUE(std::regex_search(result.output, std::regex("Source: +HYPERFRAMES_NO_TELEMETRY\n"))) << result.output;
}

}  // namespace
}  // namespace marketing::hyperframes
