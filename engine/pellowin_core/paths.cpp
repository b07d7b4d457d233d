#include "pellowin_core/paths.h"

#include <unistd.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "base/env.h"
#include "base/files.h"
#include "pellowin_core/paths_testing.h"
#include "freeze/component_environment.h"

namespace pellowin_core {

// The checkout this build was made from, in a source generated into the build
// folder (CMakeLists.txt), so the compiled code of this file does not name it.
const char* build_source_dir();

namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

fs::path executable_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

bool is_ml_env(const std::string& name) {
  return std::find(QUORVANE_ML_ENV_NAMES.begin(), QUORVANE_ML_ENV_NAMES.end(), name) != QUORVANE_ML_ENV_NAMES.end();
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates)
    if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> bundle_python(const fs::path& root, const std::string& name) {
  std::vector<fs::path> candidates;
  for (const fs::path& env_dir : {root / "envs" / name, root / name})
    for (const fs::path& relative : {fs::path("bin") / "python", fs::path("Scripts") / "python.exe",
                                     fs::path("python"), fs::path("python.exe")})
      candidates.push_back(env_dir / relative);
  return first_existing(candidates);
}

}  // namespace

const fs::path& PROJECT_DIR() {
  static const fs::path dir = [] {
    fs::path source(build_source_dir());
    std::error_code ec;
    return fs::is_directory(source, ec) ? source : executable_folder();
  }();
  return dir;
}

namespace {

// One reading of the environment: the data folder, and the application data
// folder decided at its own first use (the data folder may appear between).
struct DataFolders {
  fs::path data;
  std::optional<fs::path> app_data;
};

// Every reading ever made, the last one current: a test's reread
// (paths_testing.h) starts a new one, so a path handed out earlier never
// dangles.
struct FolderReadings {
  std::mutex mutex;
  std::list<DataFolders> readings;
  bool stale = true;
};
FolderReadings& folder_readings() {
  static auto* r = new FolderReadings();  // never destroyed: paths may be read during static teardown
  return *r;
}

// The current reading, begun if there is none; the caller holds the lock.
DataFolders& current_reading(FolderReadings& r) {
  if (r.stale) {
    auto value = base::env::get("PELLOWIN_DATA_DIR");
    r.readings.push_back({value ? base::env::expand_user(*value) : PROJECT_DIR() / "data", std::nullopt});
    r.stale = false;
  }
  return r.readings.back();
}

}  // namespace

const fs::path& DATA_DIR() {
  FolderReadings& r = folder_readings();
  std::lock_guard lock(r.mutex);
  return current_reading(r).data;
}

const fs::path& APP_DATA_DIR() {
  FolderReadings& r = folder_readings();
  std::lock_guard lock(r.mutex);
  DataFolders& f = current_reading(r);
  if (!f.app_data) {
    std::error_code ec;
    f.app_data = fs::is_directory(f.data, ec) ? f.data : PROJECT_DIR();
  }
  return *f.app_data;
}

namespace testing {

void reread_data_folders() {
  FolderReadings& r = folder_readings();
  std::lock_guard lock(r.mutex);
  r.stale = true;
}

}  // namespace testing

namespace {
[[maybe_unused]] const bool kFoldersSettled = base::env::at_settle([] { APP_DATA_DIR(); });
}  // namespace

fs::path project_path_in(const std::string& path, const fs::path& project_dir, const fs::path& app_data_dir) {
  fs::path p = base::env::expand_user(path);
  if (p.is_absolute()) return p;
  fs::path under_project = project_dir / p;
  if (app_data_dir != project_dir && !path_exists(under_project) && path_exists(app_data_dir / p)) return app_data_dir / p;
  return under_project;
}

fs::path project_path(const std::string& path) { return project_path_in(path, PROJECT_DIR(), APP_DATA_DIR()); }

std::optional<fs::path> ml_bundle_root() {
  if (auto dir = base::env::non_blank("QUORVANE_ML_DIR")) return base::env::expand_user(*dir);
  if (!base::env::installed_mode()) return std::nullopt;
  std::string root;
  try {
    root = freeze::provision_component_path("quorvane-ml");
  } catch (const std::exception& e) {
    throw MlEnvironmentError(
        std::string("quorvane-ml is not available. Install quorvane-ml through Quorvane Settings, then retry: ") +
        e.what());
  }
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    throw MlEnvironmentError("Quorvane returned an invalid quorvane-ml directory: " + root +
                             ". Install quorvane-ml through Quorvane Settings, then retry.");
  // Later lookups in this engine and every child it starts skip provisioning.
  base::env::set_overlay("QUORVANE_ML_DIR", root);
  return fs::path(root);
}

std::optional<fs::path> env_python(const std::string& name) {
  if (is_ml_env(name)) {
    if (auto root = ml_bundle_root()) {
      if (auto python = bundle_python(*root, name)) return python;
      if (base::env::installed_mode())
        throw MlEnvironmentError("Verified quorvane-ml is incomplete: missing the '" + name +
                                 "' Python environment. Reinstall quorvane-ml through Quorvane Settings, then retry.");
    }
  }
  if (auto voice = base::env::get("PELLOWIN_VOICE_PYTHON"); voice && !voice->empty()) {
    fs::path file = base::env::expand_user(*voice);
    if (path_exists(file)) return file;
    return std::nullopt;
  }
  const fs::path home = base::env::home_folder();
  return first_existing({home / "miniconda3" / "envs" / name / "bin" / "python",
                         home / "anaconda3" / "envs" / name / "bin" / "python",
                         fs::path("/opt/conda/envs") / name / "bin" / "python",
                         fs::path("/opt/miniconda3/envs") / name / "bin" / "python"});
}

fs::path wrapper_for_env(const std::string& name) {
  std::string file = "run_in_" + name;
  std::replace(file.begin() + 7, file.end(), '-', '_');
  file += "_env.sh";
  if (path_exists(PROJECT_DIR() / file)) return PROJECT_DIR() / file;
  if (auto dir = base::env::get("PELLOWIN_VOICE_CLONE_DIR")) return fs::path(*dir) / file;
  return PROJECT_DIR().parent_path().parent_path() / "pellowin" / file;
}

}  // namespace pellowin_core
