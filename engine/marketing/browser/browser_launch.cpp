/*
 * Finds the tools a headless browser plan needs, looking at environment variables first and at the
 * search path for Node and Chromium. The finders return nothing when a tool is absent, and
 * missing_browser_tools runs the same lookups to turn each gap into a readable message. Only the
 * search path's Node is remembered between calls; the rest is looked up anew.
 */
#include "marketing/browser/browser_launch.h"

#include <mutex>

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"
#include "pellowin_core/paths.h"

namespace marketing::browser {

BrowserLaunchKwargs browser_launch_kwargs() {
  BrowserLaunchKwargs kwargs;
  if (auto path = base::env::trimmed("HYPERFRAMES_BROWSER_PATH"); path && !path->empty()) {
    std::error_code ec;
    // A path that names no regular file is ignored here, which lets browser_executable fall back
    // to Chromium on the search path.
    if (fs::is_regular_file(*path, ec)) kwargs.executable_path = fs::path(*path);
  }
  return kwargs;
}

std::optional<fs::path> default_browser_path() { return base::which("chromium"); }

std::optional<fs::path> browser_executable() {
  if (auto path = browser_launch_kwargs().executable_path) return path;
  return default_browser_path();
}

bool node_version_supported(const std::string& version) {
  std::string text = base::trim(version);
  if (text.starts_with("v")) text.erase(0, 1);
  unsigned major = 0, minor = 0;
  // Both numbers are required, so "22" alone is refused. "v22.12.0" and "v23.0.0" pass, while
  // "v22.9.1" fails because 9 is below 12.
  if (std::sscanf(text.c_str(), "%u.%u", &major, &minor) != 2) return false;
  return major > 22 || (major == 22 && minor >= 12);
}

std::optional<std::string> browser_node_program() {
  // Returned as given, without a check of file or version.
  if (auto node = base::env::non_blank("QUORVANE_NODE")) return node;
  // The search path's node does not change under a running engine.
  static std::once_flag asked;
  static std::optional<std::string> found;
  // A failed probe is remembered as well: a timeout, a non-zero exit or an old version leaves
  // found empty for the life of the process.
  std::call_once(asked, [] {
    auto node = base::which("node");
    if (!node) return;
    try {
      base::ProcessSpec spec;
      spec.argv = {node->string(), "--version"};
      auto result = base::run_process(spec, std::chrono::seconds(10));
      if (!result.timed_out && result.exit_code == 0 && node_version_supported(result.output))
        found = node->string();
    } catch (const base::ProcessError&) {
    }
  });
  return found;
}

std::vector<std::string> missing_browser_tools() {
  std::vector<std::string> missing;
  std::error_code ec;
  if (auto node = base::env::non_blank("QUORVANE_NODE")) {
    // A set variable that names no file is reported at once; the search path is not tried in its
    // place.
    if (!fs::is_regular_file(*node, ec)) missing.push_back("Node 22 (QUORVANE_NODE names " + *node + ", which is not there)");
  } else if (!browser_node_program()) {
    missing.push_back("Node 22.12 or later (none on the search path, and QUORVANE_NODE is not set)");
  }
  if (auto modules = base::env::non_blank("QUORVANE_BROWSER_MODULES")) {
    if (!fs::is_directory(fs::path(*modules) / "puppeteer-core", ec))
      missing.push_back("the browser driver puppeteer-core (not in " + *modules + ")");
  } else {
    missing.push_back("the browser driver puppeteer-core (QUORVANE_BROWSER_MODULES is not set)");
  }
  if (!browser_executable()) {
    auto named = base::env::non_blank("HYPERFRAMES_BROWSER_PATH");
    missing.push_back(named ? "Chromium (HYPERFRAMES_BROWSER_PATH names " + *named +
                                  ", which is not there, and none is on the search path)"
                            : std::string("Chromium (none on the search path)"));
  }
  return missing;
}

fs::path engine_file(const fs::path& relative) {
  const fs::path& root = pellowin_core::PROJECT_DIR();
  std::error_code ec;
  // The presence of engine/marketing under the root marks a source tree.
  if (fs::is_directory(root / "engine" / "marketing", ec)) return root / "engine" / relative;
  return root / relative;
}

}  // namespace marketing::browser
