#pragma once
// Installed-mode tools: the engine's app-owned dependencies (installed by the
// verified installer under the app name "quorvane"), the layout check of the
// quorvane-tools bundle and the environment that points the engine and its
// children at it, and the doctor's view of that environment.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/env.h"
#include "base/errors.h"

namespace tessarine_shared {
struct DependencyClient;
}

namespace freeze {

// A dependency of the engine that cannot be provisioned or is incomplete; the
// message is a sentence for the user.
Q_ERROR(QuorvaneComponentError, base::Error);

// An environment being prepared for this engine and its children.
using Environment = base::env::Table;

inline constexpr const char* QUORVANE_APP = "quorvane";

// The dependencies the API accepts, in the order the status lists them.
inline constexpr std::array<const char*, 3> DEPENDENCIES = {"quorvane-tools", "quorvane-remotion", "quorvane-ml"};

// Whether `name` is one of DEPENDENCIES.
bool is_known_dependency(const std::string& name);

// The data root of the dependencies: QUORVANE_DATA_DIR, trimmed, or
// ~/.quorvane/data when it is blank or absent. Nothing is created.
std::filesystem::path dependency_data_root();

// Installs (or reuses) `component` with the verified installer and returns
// its install folder. A non-empty TESSARINE_DOWNLOAD_SERVER_URL in
// `endpoint_env` names the download server; `client` tunes the downloads.
// May download for minutes. Throws QuorvaneComponentError; a data root that
// cannot be made throws std::filesystem::filesystem_error unchanged.
std::string provision_component_path(const std::string& component,
                                     const std::optional<Environment>& endpoint_env = std::nullopt,
                                     const tessarine_shared::DependencyClient* client = nullptr);

// Finds the five tools of a quorvane-tools install in `install_dir` (only the
// bundle's own places count) and sets PATH and the tool variables in `env`
// (changed in place when given, else in a copy of the process environment);
// returns a copy. `platform` "win32" means ".exe" names and ";" in PATH; the
// default is this machine's. Throws QuorvaneComponentError naming what is
// missing.
Environment configure_quorvane_tools(const std::filesystem::path& install_dir,
                                     const std::optional<std::string>& platform = std::nullopt,
                                     Environment* env = nullptr);

// provision_component_path("quorvane-tools") then configure_quorvane_tools on
// `env` (or a copy of the process environment). Throws QuorvaneComponentError.
Environment provision_quorvane_tools(const std::optional<Environment>& env = std::nullopt,
                                     const std::optional<Environment>& endpoint_env = std::nullopt,
                                     const tessarine_shared::DependencyClient* client = nullptr);

// The tools of a development checkout, for an engine started from one in
// "dev" mode: Node 22, the HyperFrames command line and puppeteer-core from
// the pinned "node_modules" of `checkout`, Debian's Chromium (`chromium` on
// `PATH`), ffmpeg and ffprobe (in /usr/bin) and the layer-composition
// stand-in "standin-remotion" in `programs` (the engine's own folder in a
// build). Each variable is named only when its file exists.
Environment checkout_tools(const std::filesystem::path& checkout, const std::filesystem::path& programs);

// The GET /api/doctor answer from the tool variables and
// QUORVANE_COMPONENT_ERROR as `env` reads them: each tool "ok" when its
// variable names an existing regular file, never anything found elsewhere.
using EnvReader = base::env::Lookup;
nlohmann::ordered_json doctor_report(const EnvReader& env);

}  // namespace freeze
