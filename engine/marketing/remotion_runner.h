#pragma once
// Running the Remotion command line for one layer composition. Every
// Remotion caller of the pipeline (scenes, demos, overlay effects) goes
// through _run_remotion, so the command, its arguments and its failure read
// the same everywhere.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace marketing {

namespace fs = std::filesystem;

// A Remotion run that exited non-zero: "Remotion render failed with exit code N".
class RemotionRenderFailed : public base::Error {
 public:
  RemotionRenderFailed(std::vector<std::string> argv, int returncode);
  const char* type_name() const noexcept override { return "RemotionRenderFailed"; }
  const std::vector<std::string>& argv() const { return argv_; }
  int returncode() const { return returncode_; }

 private:
  std::vector<std::string> argv_;
  int returncode_;
};

// Runs `argv` to its end in `cwd` with its output on our own; returns the
// exit code. Throws base::ProcessError when it cannot start.
using RemotionProcessRunner = std::function<int(const std::vector<std::string>& argv, const fs::path& cwd)>;
RemotionProcessRunner default_remotion_process_runner();

// The Remotion folder of a development run and the runner of its command.
struct RemotionRenderExecutor {
  const fs::path remotion_dir;
  const RemotionProcessRunner run = default_remotion_process_runner();

  // Renders `composition` with the props file for frames 0..frames-1 into
  // `output` (".mov", ProRes 4444 with alpha, when `alpha`); returns the path
  // written. Throws base::Error for a missing project folder or CLI,
  // RemotionRenderFailed on a non-zero exit.
  fs::path render(const std::string& composition, const fs::path& props_path, const fs::path& output,
                  int frames, const std::optional<fs::path>& public_dir = std::nullopt,
                  bool alpha = false) const;
};

// The command that runs Remotion from `component_dir`: QUORVANE_REMOTION_CLI
// when not blank (a ".js" script, any case, under QUORVANE_NODE or "node"),
// else the component's "node_modules/.bin/remotion". Throws base::Error
// "quorvane-remotion is incomplete: ..." when there is no bundled CLI;
// nothing unpinned is ever fetched in its place.
std::vector<std::string> remotion_command(const fs::path& component_dir);

// One composition rendered with the packaged Remotion project; a failed run
// becomes pellowin_core::PellowinCommandError with its argv and exit code.
fs::path _run_remotion(const std::string& composition, const fs::path& props_path, const fs::path& output,
                       int frames, const std::optional<fs::path>& public_dir = std::nullopt, bool alpha = false);

}  // namespace marketing
