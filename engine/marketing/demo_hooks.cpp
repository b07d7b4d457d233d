/*
 * Decides whether a render needs a project's lifecycle scripts, and runs the setup one through
 * bash. _demo_lifecycle_scripts finds the demo scenes in the target and asks
 * _all_demo_scenes_cached whether their segments can be reused; an empty result means there is
 * nothing to run. _run_setup_script feeds the script text to bash over stdin, then polls its
 * output and exit status together until a deadline. The teardown script is handed back to the
 * caller and not run here.
 */
#include "marketing/demo_hooks.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/process.h"
#include "base/text.h"
#include "marketing/console.h"
#include "marketing/project_loader.h"
#include "domain/rendering/cache_keys.h"
#include "marketing/scene_keys.h"
#include "pellowin_core/paths.h"
#include "server/models/scenes.h"
#include "server/projects.h"

namespace marketing {

namespace {

using Clock = std::chrono::steady_clock;

// Text with a newline counts as inline; a single line does only if, after leading spaces and tabs,
// it begins with "#!" or "set -". So "  set -e; make seed" is inline, while "setup.sh" or a blank
// line is not.
bool is_inline(const std::string& script) {
  if (script.find('\n') != std::string::npos) return true;
  const std::size_t first = script.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  const std::string_view head = std::string_view(script).substr(first);
  return head.starts_with("#!") || head.starts_with("set -");
}

}  // namespace

bool _all_demo_scenes_cached(const std::vector<DemoScene>& scenes, const fs::path& work, const std::string& accent,
                             const std::optional<std::string>& resolution) {
  // all_of is true for an empty list, so the caller has to rule that case out itself.
  return std::all_of(scenes.begin(), scenes.end(), [&](const DemoScene& scene) {
    const fs::path dir = work / scene.id;
    const std::string key = _demo_cache_key(scene, accent, resolution.value_or(DEFAULT_DEMO_RESOLUTION));
    return domain::rendering::is_reusable_artifact(dir / "segment.mp4", dir, key);
  });
}

LifecycleScripts _demo_lifecycle_scripts(const std::string& reference, const std::optional<std::string>& only_scene,
                                         const std::optional<std::string>& preview_scene, const fs::path& work,
                                         const std::optional<std::string>& resolution, bool force) {
  static constexpr std::string_view prefix = "project:";
  if (!reference.starts_with(prefix))
    throw base::ValueError("Runtime pipeline inputs must be SQL project references (project:<id>)");
  const std::string project_id = reference.substr(prefix.size());
  server::projects::ProjectData project;
  try {
    project = server::projects::load_project(project_id);
  } catch (const std::exception&) {
    return {};
  }
  const std::optional<std::string> target = preview_scene ? preview_scene : only_scene;
  bool any_demo = false;
  for (const auto& scene : project.scenes) {
    const auto stored = server::models::dump_scene(scene);
    if (target && stored.value("id", "") != *target) continue;
    if (stored.value("type", "") == "demo") any_demo = true;
  }
  // This comes before the force test, so even a forced render gets no scripts when its target has
  // no demo scene.
  if (!any_demo) return {};
  LifecycleScripts scripts{project.setup_script, project.teardown_script};
  // A forced render captures every demo scene, so its setup always runs.
  if (force) return scripts;
  try {
    const MarketingScript model = load_project_script(project_id);
    std::vector<DemoScene> demos;
    for (const auto& record : model.scenes)
      if (const auto* demo = std::get_if<DemoScene>(&record); demo && (!target || demo->id == *target))
        demos.push_back(*demo);
    const std::string accent = model.caption_accent;
    const std::optional<std::string> at = resolution ? resolution : std::optional<std::string>(model.output_resolution);
    // If the loaded script yields no demo scene although the stored project had one, the scripts
    // are kept.
    if (!demos.empty() && _all_demo_scenes_cached(demos, work, accent, at)) return {};
  } catch (const std::exception&) {
    // A cache test that cannot decide never blocks the render.
  }
  return scripts;
}

void _run_setup_script(const std::string& script, std::chrono::milliseconds limit) {
  if (!is_inline(script)) {
    _print("  [setup] expected inline database script, skipping non-inline lifecycle hook");
    return;
  }
  _print("  [setup] running project setup: database setup script");
  const auto deadline = Clock::now() + limit;
  base::ProcessSpec spec;
  spec.argv = {"bash", "-s"};
  spec.cwd = pellowin_core::PROJECT_DIR();
  spec.stdin_pipe = true;
  spec.merge_stderr = true;
  std::optional<base::ChildProcess> child;
  std::optional<int> code;
  try {
    child.emplace(spec);
    child->write_stdin(script);
    // "bash -s" reads commands until end of input, so without this it would wait for more after
    // the last line.
    child->close_stdin();
    const auto show = [](std::string_view line, bool) {
      std::string text(line);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (!base::trim(text).empty()) _print("  [setup] " + text);
    };
    for (;;) {
      // Waiting at most 100 ms at a time lets the loop notice bash's exit while the pipe is
      // silent; with 30 ms left, the wait is 30 ms.
      const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
      const bool closed = child->pump(show, slice);
      if (!closed && Clock::now() >= deadline) break;
      if ((code = child->try_wait())) {
        // Bash is done; a background process it left may keep the pipe
        // open, so only what is already written is read.
        if (!closed) child->pump(show, Clock::now() + std::chrono::milliseconds(50));
        break;
      }
      if (closed) {
        // The output can close before bash exits, so the rest of the limit is spent waiting for
        // the exit code, clamped at zero once the deadline has passed.
        code = child->wait_for(std::max(std::chrono::milliseconds(0),
                                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
        break;
      }
    }
  } catch (const std::exception& e) {
    if (child) child->kill_group(9);
    throw base::Error(std::string("setup script failed: ") + e.what());
  }
  // No exit code by now means the limit ran out. The message uses whole seconds, so a limit of
  // 1500 ms is reported as 1.
  if (!code) {
    child->kill_group(9);
    child->wait();
    throw base::Error("setup script timed out after " + std::to_string(limit.count() / 1000) + " seconds");
  }
  if (*code != 0)
    throw base::Error("setup script exited " + std::to_string(*code) +
                      " \u2014 aborting render (Zembrit likely never became healthy; see output above)");
}

}  // namespace marketing
