/*
 * Builds the command line that starts the engine's executable again as a render child. The
 * executable's path lives in one process-wide slot, which a scoped override can replace; commands
 * built without an explicit interpreter read the slot at that moment.
 */
#include "server/render_child.h"

#include "base/text.h"
#include "domain/rendering/cli_runner.h"
#include "pellowin_core/paths.h"
#include "server/render_child_testing.h"

namespace server::render_child {
namespace fs = std::filesystem;
namespace {

fs::path& executable_slot() {
  static fs::path exe = [] {
    std::error_code ec;
    // On Linux this link names the running binary. It is read once, on first use; a failed read
    // leaves an empty path instead of throwing.
    return fs::read_symlink("/proc/self/exe", ec);
  }();
  return exe;
}

}  // namespace

const fs::path& render_executable() { return executable_slot(); }

fs::path render_children_dir() { return pellowin_core::PROJECT_DIR(); }

std::vector<std::string> build_marketing_command(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& interpreter,
                                                 const std::optional<std::string>& entry_point,
                                                 const std::optional<base::env::Table>& env) {
  const auto lookup = env ? base::env::of(*env) : base::env::process();
  const bool installed = base::ascii_lower(base::env::trimmed(lookup, base::env::MODE_VARIABLE).value_or("")) ==
                         "installed";
  std::vector<std::string> command{interpreter.value_or(render_executable().string())};
  // Installed mode ignores a given entry_point.
  command.push_back(installed ? std::string(SOURCE_ENTRYPOINT) : entry_point.value_or(SOURCE_ENTRYPOINT));
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::vector<std::string> render_command(const domain::rendering::RenderChildArgs& a) {
  return build_marketing_command(domain::rendering::render_args(a));
}

// The old path is saved before the body overwrites the slot. Nested overrides must end in reverse
// order to restore it properly.
ScopedRenderExecutable::ScopedRenderExecutable(fs::path executable) : previous_(executable_slot()) {
  executable_slot() = std::move(executable);
}
ScopedRenderExecutable::~ScopedRenderExecutable() { executable_slot() = previous_; }

}  // namespace server::render_child
