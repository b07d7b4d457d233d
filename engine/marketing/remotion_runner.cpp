/*
 * Builds the Remotion command line for one composition, runs it in the project folder and turns a
 * non-zero exit into an exception. _run_remotion finds the folder and calls
 * RemotionRenderExecutor::render, which takes the start of the command from remotion_command,
 * appends the render arguments and hands the whole to its runner. The runner only reports an exit
 * code; render judges it, and _run_remotion translates the failure for its callers.
 */
#include "marketing/remotion_runner.h"

#include <cctype>

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"
#include "marketing/console.h"
#include "marketing/browser/browser_launch.h"
#include "domain/rendering/input_signatures.h"
#include "pellowin_core/runner.h"

namespace marketing {

namespace {

// The size test comes first because the subtraction below would wrap around for values shorter
// than three characters.
bool ends_with_js(const std::string& value) {
  if (value.size() < 3) return false;
  std::string tail = value.substr(value.size() - 3);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".js";
}

}  // namespace

RemotionRenderFailed::RemotionRenderFailed(std::vector<std::string> argv, int returncode)
    : base::Error("Remotion render failed with exit code " + std::to_string(returncode)),
      argv_(std::move(argv)),
      returncode_(returncode) {}

RemotionProcessRunner default_remotion_process_runner() {
  return [](const std::vector<std::string>& argv, const fs::path& cwd) {
    base::ProcessSpec spec;
    spec.argv = argv;
    spec.cwd = cwd;
    spec.new_group = false;  // stopping the render stops Remotion with it
    // Remotion's progress is the render's own output; it passes through the
    // console so that a scene rendered beside others keeps its lines together.
    return base::run_process(spec, std::nullopt, [](std::string_view line, bool) { _print_verbatim(line); })
        .exit_code;
  };
}

// An override of "/opt/cli.JS" with QUORVANE_NODE blank gives {"node", "/opt/cli.JS"}; an override
// without the ".js" ending is run directly as the program.
std::vector<std::string> remotion_command(const fs::path& component_dir) {
  if (auto cli = base::env::non_blank("QUORVANE_REMOTION_CLI")) {
    if (ends_with_js(*cli)) return {base::env::non_blank("QUORVANE_NODE").value_or("node"), *cli};
    return {*cli};
  }
  const fs::path bundled = component_dir / "node_modules" / ".bin" / "remotion";
  // With the error code, a failed lookup reads as a missing CLI and ends in the error below, not
  // in a filesystem exception.
  std::error_code ec;
  if (fs::exists(bundled, ec)) return {bundled.string()};
  throw base::Error("quorvane-remotion is incomplete: missing bundled Remotion CLI at " + bundled.string() +
                    ". Reinstall quorvane-remotion from Quorvane Settings.");
}

fs::path RemotionRenderExecutor::render(const std::string& composition, const fs::path& props_path,
                                        const fs::path& output, int frames,
                                        const std::optional<fs::path>& public_dir, bool alpha) const {
  // An installed engine ignores remotion_dir and looks the folder up itself; an empty path stands
  // for "none found" and is refused just below.
  const fs::path folder =
      base::env::installed_mode() ? domain::rendering::remotion_project_dir(true).value_or(fs::path()) : remotion_dir;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec))
    throw base::Error("Remotion project not found at " + folder.string() +
                      ". Install quorvane-remotion through Quorvane Settings.");
  // With alpha, "layer.mp4" is written as "layer.mov", so callers must go on with the returned
  // path and not the one they passed.
  fs::path target = output;
  if (alpha) target.replace_extension(".mov");

  std::vector<std::string> argv = remotion_command(folder);
  // The frame range includes both ends: 90 frames become "0-89". `frames` must be at least 1 for
  // the range to be valid.
  argv.insert(argv.end(), {"render", composition, "--props", props_path.string(), "--output", target.string(),
                           "--frames", "0-" + std::to_string(frames - 1)});
  // The codec profile, the pixel format and the PNG frames belong together: each has to carry
  // transparency for it to reach the finished file.
  if (alpha)
    argv.insert(argv.end(), {"--codec", "prores", "--prores-profile", "4444", "--pixel-format", "yuva444p10le",
                             "--image-format", "png"});
  if (public_dir) argv.insert(argv.end(), {"--public-dir", public_dir->string()});
  if (auto browser = browser::browser_launch_kwargs().executable_path)
    argv.insert(argv.end(), {"--browser-executable", browser->string()});

  const int code = run(argv, folder);
  if (code != 0) throw RemotionRenderFailed(argv, code);
  return target;
}

fs::path _run_remotion(const std::string& composition, const fs::path& props_path, const fs::path& output,
                       int frames, const std::optional<fs::path>& public_dir, bool alpha) {
  const RemotionRenderExecutor executor{domain::rendering::remotion_project_dir().value_or(fs::path())};
  try {
    return executor.render(composition, props_path, output, frames, public_dir, alpha);
  } catch (const RemotionRenderFailed& failed) {
    // Only a non-zero exit is translated; a missing folder or CLI leaves as the base::Error that
    // render threw.
    throw pellowin_core::PellowinCommandError(failed.argv(), failed.returncode());
  }
}

}  // namespace marketing
