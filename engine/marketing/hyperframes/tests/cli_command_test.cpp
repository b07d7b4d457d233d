/*
 * Checks how the argument list and the environment for the HyperFrames command line are built, and
 * how its output lines become a failure message. Variables go in as a table and the platform as a
 * string, so Windows results can be checked on a Linux machine. The argv tests go from the choice
 * of program to a whole render command, while the environment tests build throwaway home trees and
 * look at what the search picks. The render and log paths rest on the folders that
 * hyperframes_folders_env.h sets before the tests run.
 */
#include "marketing/hyperframes/cli_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "hyperframes_folders_env.h"
#include "marketing/hyperframes/gsap_loader.h"
#include "marketing/hyperframes/render_folders.h"
#include "support/temp_dir.h"

namespace marketing::hyperframes {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// A path ending in .js, in either case, is run through node: QUORVANE_NODE if set, else "node" or,
// on Windows, "node.exe". A path without that ending is run directly, and QUORVANE_NODE is then
// left out of the argv even when it is set.
TEST(HyperframesCliCommand, ChoosesNodeScriptOrProgram) {
  struct Case {
    const char* name;
    base::env::Table env;
    std::optional<std::string> platform;
    Argv expected;
  };
  const Case cases[] = {
      {"script under QUORVANE_NODE", {{"QUORVANE_HYPERFRAMES_CLI", "/t/cli.JS"}, {"QUORVANE_NODE", "/n/bin/node"}},
       "linux", {"/n/bin/node", "/t/cli.JS", "check", "a"}},
      {"script with node from PATH", {{"QUORVANE_HYPERFRAMES_CLI", "/t/cli.js"}}, "linux",
       {"node", "/t/cli.js", "check", "a"}},
      {"script on Windows", {{"QUORVANE_HYPERFRAMES_CLI", "C:\\t\\cli.js"}}, "windows",
       {"node.exe", "C:\\t\\cli.js", "check", "a"}},
      {"a program runs itself", {{"QUORVANE_HYPERFRAMES_CLI", "/t/hyperframes"}, {"QUORVANE_NODE", "/n/node"}},
       "linux", {"/t/hyperframes", "check", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hyperframes_cli_command("check", {"a"}, c.platform, base::env::of(c.env)), c.expected) << c.name;
  }
}

// An empty value counts as unset: both environments must throw, and with the same text, instead of
// falling back to another way of starting the tool.
TEST(HyperframesCliCommand, UnsetOrEmptyCliIsUnavailableNeverNpx) {
  for (const base::env::Table& env : {base::env::Table{}, base::env::Table{{"QUORVANE_HYPERFRAMES_CLI", ""}}}) {
    try {
      hyperframes_cli_command("render", {}, "linux", base::env::of(env));
      FAIL() << "expected a refusal";
    } catch (const HyperframesCliUnavailable& e) {
      EXPECT_EQ(std::string(e.what()),
                "HyperFrames CLI is unavailable: QUORVANE_HYPERFRAMES_CLI is not set. Reinstall quorvane-tools from "
                "Quorvane Settings.");
    }
  }
}

// The output name is placed under RENDERS_DIR and made absolute. When a variables file is given,
// its path goes into the argv and the variables themselves do not.
TEST(HyperframesCliCommand, RenderArgvWithFileOrInlineVariables) {
  auto env = base::env::of({{"QUORVANE_HYPERFRAMES_CLI", "/t/hf"}});
  const std::string output = fs::absolute(RENDERS_DIR() / "c1.mp4").string();
  EXPECT_EQ(build_render_command("compositions/title-card.html", "c1.mp4", {{"a", 1}}, fs::path("/d/v.json"), env),
            (Argv{"/t/hf", "render", ".", "-c", "compositions/title-card.html", "-o", output, "--variables-file",
                  "/d/v.json"}));
  EXPECT_EQ(build_render_command("x.html", "c1.mp4", {{"a", "é"}}, std::nullopt, env),
            (Argv{"/t/hf", "render", ".", "-c", "x.html", "-o", output, "--variables", "{\"a\": \"\\u00e9\"}"}));
}

void make_dir(const fs::path& p) { fs::create_directories(p); }

// The folder of QUORVANE_NODE is put in front of PATH and empty PATH entries are dropped:
// "/usr/bin::/bin:" becomes "/usr/bin:/bin" behind the node folder. On Unix an empty entry would
// mean the current directory.
TEST(HyperframesNodeEnv, NodeFolderGoesFirstAndDefaultsNeverReplace) {
  auto env = resolve_node22_env({{"QUORVANE_NODE", "/opt/node22/bin/node"},
                                 {"PATH", "/usr/bin::/bin:"},
                                 {"HYPERFRAMES_FFMPEG_PATH", "/mine/ffmpeg"},
                                 {"HYPERFRAMES_BROWSER_PATH", "/mine/chrome"}},
                                "linux", fs::path("/nonexistent"), "/nonexistent");
  EXPECT_EQ(env["PATH"], "/opt/node22/bin:/usr/bin:/bin");
  EXPECT_EQ(env["HYPERFRAMES_FFMPEG_PATH"], "/mine/ffmpeg");
  // This one was not in the input, so the Linux default fills it, while the ffmpeg and browser
  // paths given above are kept.
  EXPECT_EQ(env["HYPERFRAMES_FFPROBE_PATH"], "/usr/bin/ffprobe");
  EXPECT_EQ(env["HYPERFRAMES_BROWSER_PATH"], "/mine/chrome");
  EXPECT_EQ(env["npm_config_ignore_scripts"], "true");

  // The Windows rules split at the backslash and join with ";" whatever machine the test runs on.
  // No ffmpeg default is added there, and a given npm_config_ignore_scripts keeps its value.
  auto windows = resolve_node22_env({{"QUORVANE_NODE", "C:\\node\\node.exe"}, {"PATH", "C:\\bin"},
                                     {"npm_config_ignore_scripts", "false"}},
                                    "windows");
  EXPECT_EQ(windows["PATH"], "C:\\node;C:\\bin");
  EXPECT_EQ(windows["npm_config_ignore_scripts"], "false");
  EXPECT_EQ(windows.count("HYPERFRAMES_FFMPEG_PATH"), 0u);

  // Telemetry and the update check are off on every platform, also against
  // an engine environment that says otherwise.
  for (const char* platform : {"linux", "windows"}) {
    // Unlike the defaults above, these three overwrite what is there: one comes in as "0", one
    // empty and one missing, and each must leave as "1".
    auto local = resolve_node22_env({{"DO_NOT_TRACK", "0"}, {"HYPERFRAMES_NO_TELEMETRY", ""}}, platform);
    for (const char* name : {"HYPERFRAMES_NO_TELEMETRY", "DO_NOT_TRACK", "HYPERFRAMES_NO_UPDATE_CHECK"})
      EXPECT_EQ(local[name], "1") << platform << " " << name;
  }
}

// As text "v22.9.0" sorts after "v22.10.1"; compared as numbers, 10 beats 9. v20.99.0 is left out
// because its major version is not 22.
TEST(HyperframesNodeEnv, NewestNvmNode22ComparesVersionsAsNumbers) {
  qtest::TempDir home;
  for (const char* v : {"v22.9.0", "v22.10.1", "v20.99.0"}) make_dir(home.path() / ".nvm/versions/node" / v / "bin");
  make_dir(home.path() / ".nvm/versions/node/v22.11.0");  // no bin folder: not a usable install
  auto env = resolve_node22_env({{"PATH", "/usr/bin"}}, "linux", home.path(), home.path());
  EXPECT_EQ(env["PATH"], (home.path() / ".nvm/versions/node/v22.10.1/bin").string() + ":/usr/bin");

  // NVM_DIR replaces the .nvm folder under home instead of adding to it. It names a folder that
  // does not exist, so PATH stays as it was although home holds a usable version.
  auto custom = resolve_node22_env({{"PATH", "/usr/bin"}, {"NVM_DIR", (home.path() / "none").string()}}, "linux",
                                   home.path(), home.path());
  EXPECT_EQ(custom["PATH"], "/usr/bin");
}

TEST(HyperframesNodeEnv, BrowserDefaultsToNewestHeadlessShellInTheCache) {
  qtest::TempDir root;
  for (const char* v : {"chromium_headless_shell-1169", "chromium_headless_shell-1181"}) {
    fs::path exe = root.path() / ".cache/ms-playwright" / v / "chrome-headless-shell-linux64/chrome-headless-shell";
    make_dir(exe.parent_path());
    // An empty file without execute permission is enough: the search goes by the path and does not
    // start the browser.
    std::ofstream(exe) << "";
  }
  auto env = resolve_node22_env({}, "linux", root.path(), root.path());
  EXPECT_EQ(env["HYPERFRAMES_BROWSER_PATH"],
            (root.path() / ".cache/ms-playwright/chromium_headless_shell-1181/chrome-headless-shell-linux64/"
                           "chrome-headless-shell")
                .string());
}

// An empty drafts variable counts as unset and gives ".drafts" under the blocks folder passed as
// the second argument. Logs live in a hidden folder inside the renders folder.
TEST(HyperframesFolders, EnvironmentWinsThenDefaults) {
  EXPECT_EQ(resolve_hyperframes_dir(base::env::of({{"QUORVANE_HYPERFRAMES_DIR", "/data/hf"}})), fs::path("/data/hf"));
  EXPECT_EQ(resolve_drafts_dir(base::env::of({{"QUORVANE_BLOCKS_DRAFTS_DIR", "/data/dr"}}), "/b"), fs::path("/data/dr"));
  EXPECT_EQ(resolve_drafts_dir(base::env::of({{"QUORVANE_BLOCKS_DRAFTS_DIR", ""}}), "/b"), fs::path("/b/.drafts"));
  EXPECT_EQ(log_path("c1"), LOGS_DIR() / "c1.log");
  EXPECT_EQ(LOGS_DIR(), RENDERS_DIR() / ".logs");
}

// The render's output lines as the pinned command line prints them when a
// page's script could not be fetched.
TEST(HyperframesCliCommand, RenderOutputNamesAScriptThePageCouldNotLoad) {
  const std::string gsap = "http://127.0.0.1:9/npm/gsap@3.14.2/dist/gsap.min.js";
  const std::string three = "https://cdn.example/three.min.js";
  // The command line's own fetch warning. Alone it does not mean failure, since the browser
  // fetches the script again for itself.
  const auto download = [](const std::string& src) {
    return "[WARN] [Compiler] WARNING: Failed to download CDN script: " + src +
           " \u2014 TypeError: fetch failed. The render may fail if this script is required (e.g. GSAP).";
  };
  // The browser's warning, which carries a list of the addresses it could not load, joined by ",
  // ".
  const auto cut_short = [](const std::string& list) {
    return "[FrameCapture] Sub-composition timeline wait cut short after 2098ms: script resource(s) failed to load (" +
           list + ") \u2014 the timeline registration they carry can never arrive.";
  };
  const std::string code = "[FrameCapture:sub_timeline_script_failure] A sub-composition timeline script failed to load";
  const std::string tail = ", so the render would show a still picture without its animation; no video was kept. "
                           "Check the network connection and render again.";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // No value means that the lines do not show a script the page had to do without.
    std::optional<std::string> expected;
  };
  // The line held in code decides whether there is a failure at all. The addresses then come from
  // the browser's list, or from the download warning if there is no list. One GSAP address in the
  // list is enough for the GSAP wording, and the list is quoted whole and in its order.
  const Case cases[] = {
      {"the library failed in the browser", {download(gsap), cut_short(gsap), code},
       "The animation library (GSAP) could not be loaded from " + gsap + tail},
      // The browser fetched what the command line could not: a sound render.
      {"only the command line's own download failed", {download(gsap), "Render complete"}, std::nullopt},
      {"without the browser's list the download names it", {download(gsap), code},
       "The animation library (GSAP) could not be loaded from " + gsap + tail},
      {"another library", {cut_short(three), code}, "A script the page needs could not be loaded from " + three + tail},
      {"several addresses", {cut_short(three + ", " + gsap), code},
       "The animation library (GSAP) could not be loaded from " + three + ", " + gsap + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(unloaded_script_failure(c.lines), c.expected) << c.name;
}

}  // namespace
}  // namespace marketing::hyperframes
