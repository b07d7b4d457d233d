#pragma once
// Folder constants of the core library and the interpreters of the isolated
// machine-learning environments. The folders are fixed on first use (after
// start-up has set PELLOWIN_DATA_DIR); the interpreter lookup reads the
// environment on every call.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "base/errors.h"

namespace pellowin_core {

// A machine-learning environment that should be there and is not (installed
// mode); the message says how to get it.
Q_ERROR(MlEnvironmentError, base::Error);

// The code root: relative resource and script paths resolve against it. The
// source tree in a development build, else the executable's folder.
const std::filesystem::path& PROJECT_DIR();
// PELLOWIN_DATA_DIR ("~" expanded), else "data" in the code root.
const std::filesystem::path& DATA_DIR();
// The core data folder: DATA_DIR when it exists, else PROJECT_DIR.
const std::filesystem::path& APP_DATA_DIR();

// The environments the quorvane-ml bundle provides.
inline constexpr std::array<const char*, 6> QUORVANE_ML_ENV_NAMES = {"matting",  "stemsep",   "genretag",
                                                                      "musiccont", "videopost", "synthrender"};

// `path` with "~" or a leading "~/" replaced by the home folder (HOME, else
// the working folder); any other text unchanged.
std::filesystem::path expand_user(const std::string& path);

// A user-given path: "~" expanded; absolute as is; relative under
// PROJECT_DIR, unless only APP_DATA_DIR (a different folder) has it. The
// result may not exist.
std::filesystem::path project_path(const std::string& path);
// The same rule with explicit folders.
std::filesystem::path project_path_in(const std::string& path, const std::filesystem::path& project_dir,
                                      const std::filesystem::path& app_data_dir);

// The root of the machine-learning bundle: QUORVANE_ML_DIR when set (no
// test); nothing outside installed mode; in installed mode quorvane-ml is
// provisioned and QUORVANE_ML_DIR set for later lookups and children. Throws
// MlEnvironmentError when provisioning fails or returns no folder.
std::optional<std::filesystem::path> ml_bundle_root();

// The interpreter of environment `name`, first match: the bundle (for the
// bundle's names), PELLOWIN_VOICE_PYTHON (when set: that file or nothing),
// the usual conda folders. nullopt when none exists. Throws
// MlEnvironmentError in installed mode when the bundle lacks the environment.
std::optional<std::filesystem::path> env_python(const std::string& name);

// The shell script that activates environment `name`
// ("run_in_<name with - as _>_env.sh"): in PROJECT_DIR when there, else in
// PELLOWIN_VOICE_CLONE_DIR or "pellowin" two levels above PROJECT_DIR (which
// need not exist).
std::filesystem::path wrapper_for_env(const std::string& name);

}  // namespace pellowin_core
