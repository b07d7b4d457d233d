#pragma once
// How the HyperFrames command line is started: the argv of any action, the
// render argv and the child environment with Node 22.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/env.h"
#include "base/errors.h"

namespace marketing::hyperframes {

// The command line cannot be run on this machine; the message tells the user
// what to do.
Q_ERROR(HyperframesCliUnavailable, base::Error);

// "windows" or "linux" (any other name counts as a POSIX system).
std::string current_platform();

// The argv of `action` with `args`: QUORVANE_HYPERFRAMES_CLI ending in ".js"
// (any case) runs under QUORVANE_NODE (else "node", "node.exe" on Windows);
// any other value is the program itself. Nothing is fetched at render time:
// without the variable it throws HyperframesCliUnavailable.
std::vector<std::string> hyperframes_cli_command(const std::string& action, const std::vector<std::string>& args,
                                                 const std::optional<std::string>& platform = std::nullopt,
                                                 const base::env::Lookup& env = base::env::process());

// The render argv: "render" ".", "-c" `composition_path` (relative to
// BLOCKS_DIR), "-o" RENDERS_DIR / `output_name`, then "--variables-file" and
// the file, or "--variables" and `variables` as one JSON text without one.
std::vector<std::string> build_render_command(const std::string& composition_path, const std::string& output_name,
                                              const nlohmann::json& variables,
                                              const std::optional<std::filesystem::path>& variables_file,
                                              const base::env::Lookup& env = base::env::process());

// The variables set to "1" in every environment of the command line, so it
// sends no usage telemetry and neither checks for nor installs updates.
inline constexpr const char* kHyperframesLocalOnly[] = {"HYPERFRAMES_NO_TELEMETRY", "DO_NOT_TRACK",
                                                         "HYPERFRAMES_NO_UPDATE_CHECK"};

// The child environment: a copy of `environment` with the Node 22 folder at
// the front of PATH (QUORVANE_NODE's folder, else the newest nvm v22 under
// NVM_DIR or `home`/.nvm), defaults for HYPERFRAMES_BROWSER_PATH,
// HYPERFRAMES_FFMPEG_PATH, HYPERFRAMES_FFPROBE_PATH and
// npm_config_ignore_scripts that never replace a value already set, and the
// local-only variables above, which always do.
base::env::Table resolve_node22_env(base::env::Table environment,
                                    const std::optional<std::string>& platform = std::nullopt,
                                    const std::optional<std::filesystem::path>& home = std::nullopt,
                                    const std::filesystem::path& browser_cache_root = "/root");
// The same for this process's environment.
base::env::Table resolve_node22_env();

}  // namespace marketing::hyperframes
