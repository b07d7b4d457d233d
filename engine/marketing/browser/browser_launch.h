#pragma once
// Where every headless browser of the engine comes from: the browser itself,
// the Node that drives it, the puppeteer-core folder and the engine's own
// driver scripts.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marketing::browser {

namespace fs = std::filesystem;

// Launch options for a headless browser: "executable_path" is
// HYPERFRAMES_BROWSER_PATH, trimmed, when it names an existing file; else
// none. Never fails.
struct BrowserLaunchKwargs {
  std::optional<fs::path> executable_path;
};
BrowserLaunchKwargs browser_launch_kwargs();

// The browser-automation facility's own Chromium: Debian's "chromium" on the
// search path; nullopt when there is none.
std::optional<fs::path> default_browser_path();

// The browser a plan launches: browser_launch_kwargs(), else
// default_browser_path().
std::optional<fs::path> browser_executable();

// The Node that runs the drivers: QUORVANE_NODE when set and not blank, else
// "node" on the search path when it is 22.12 or later (asked once); nullopt
// otherwise.
std::optional<std::string> browser_node_program();

// The tools a browser plan needs (Node 22.12 or later, puppeteer-core in
// QUORVANE_BROWSER_MODULES, Chromium) that are not there, each named with
// where it was looked for ("Node 22 (QUORVANE_NODE names /x/node, which is
// not there)"); empty when all are. Looked up at each call, so a tool that
// arrives meanwhile counts (but for the search path's node, asked once).
std::vector<std::string> missing_browser_tools();

// A file of the engine's own: `relative` (such as
// "marketing/browser/plan_driver.mjs") under the source tree's "engine"
// folder in a development build, under the installation otherwise.
fs::path engine_file(const fs::path& relative);

// Where each browser gets a scratch folder of its own (its TMPDIR), made with
// this prefix and removed with its profile. Chromium puts its singleton
// socket there, and a socket path holds at most 107 bytes, so the folder
// stays short whatever the user's temporary folder is.
inline constexpr const char* kBrowserScratchParent = "/tmp";
inline constexpr const char* kBrowserScratchPrefix = "quorvane-tmp-";

// Whether "v22.12.0"-style `version` is 22.12 or later.
bool node_version_supported(const std::string& version);

}  // namespace marketing::browser
