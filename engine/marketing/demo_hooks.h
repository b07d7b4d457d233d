#pragma once
// A project's setup and teardown scripts around a render that will capture
// demo scenes: the setup starts and seeds the application under capture, so
// a render whose demo scenes are all cached runs neither.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// Whether every scene's segment in `work` holds a claim of its current demo
// key (at `accent` and `resolution`). A key that cannot be made throws.
bool _all_demo_scenes_cached(const std::vector<DemoScene>& scenes, const fs::path& work,
                             const std::string& accent, const std::optional<std::string>& resolution);

struct LifecycleScripts {
  std::optional<std::string> setup;
  std::optional<std::string> teardown;
};

// The scripts to run around the render of `reference` ("project:<id>"):
// none when the project cannot be loaded, when no demo scene is among the
// target (`preview_scene`, else `only_scene`, else all), or when, unless
// `force`, all of the target's demo scenes are cached in `work`. Throws
// base::ValueError "Runtime pipeline inputs must be SQL project references
// (project:<id>)" for another reference.
LifecycleScripts _demo_lifecycle_scripts(const std::string& reference, const std::optional<std::string>& only_scene,
                                         const std::optional<std::string>& preview_scene, const fs::path& work,
                                         const std::optional<std::string>& resolution, bool force);

// Runs an inline hook script with "bash -s" in the code root, printing its
// output as "  [setup] " lines; returns when bash exits, even while a
// process it started in the background still holds its output. Text that is
// not inline is skipped with a line. Throws base::Error "setup script exited
// N — …", "setup script timed out after 600 seconds" (at `limit`) and "setup
// script failed: …".
void _run_setup_script(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(600));

}  // namespace marketing
