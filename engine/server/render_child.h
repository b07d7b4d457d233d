#pragma once
// How a render child is started: the engine itself again, in its command-line
// mode, so a render never starts a second API server; and the calls with
// which the engine's lifespan starts and stops the render services.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"

namespace domain::rendering {
struct RenderChildArgs;
}

namespace server::render_child {

// The entry point of source mode. A C++ build has no entry script: the
// engine executable runs the render command line behind this flag in both
// modes.
inline constexpr const char* SOURCE_ENTRYPOINT = "--quorvane-marketing";

// The executable of the running engine (what render children are started as).
const std::filesystem::path& render_executable();

// The folder render children run in: the engine's source root.
std::filesystem::path render_children_dir();

// The command of a render child for `args`. Installed mode (TESSARINE_MODE of
// `env`, else of the process, trimmed and lower-cased, is "installed"): the
// interpreter, "--quorvane-marketing", then `args`; any other mode: the
// interpreter, the entry point (SOURCE_ENTRYPOINT by default), then `args`.
// The interpreter defaults to render_executable(). Starts and reads nothing
// but the environment.
std::vector<std::string> build_marketing_command(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& interpreter = std::nullopt,
                                                 const std::optional<std::string>& entry_point = std::nullopt,
                                                 const std::optional<base::env::Table>& env = std::nullopt);

// The command of a render child running "marketing render" with `a`:
// build_marketing_command of domain::rendering::render_args.
std::vector<std::string> render_command(const domain::rendering::RenderChildArgs& a);


}  // namespace server::render_child
