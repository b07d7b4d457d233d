#pragma once
// The family's verified installer of app-owned dependencies: signed manifests
// from the download server, archives checked by size and SHA-256, unpacked
// below "<data root>/dependencies/<dependency>/<release id>".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tessarine_shared/dependency_download.h"
#include "tessarine_shared/dependency_manifest.h"

namespace tessarine_shared {

// Progress of one install (app, dependency, data root).
struct DependencyProgress {
  std::string phase = "waiting";  // waiting, downloading, unpacking, done, failed
  uint64_t downloaded_bytes = 0;  // of all the release's archives so far
  uint64_t total_bytes = 0;       // sum of the archive sizes; 0 until the download starts
  std::optional<std::string> error;

  // {"phase", "downloadedBytes", "totalBytes", "error"}.
  nlohmann::ordered_json to_json() const;
};

using DependencyProgressCallback = std::function<void(const DependencyProgress&)>;

// Per-call choices; all optional. The trusted key defaults to the one built
// into the engine, the platform to this machine's, the origin to
// TESSARINE_DOWNLOAD_SERVER_URL or the production server.
struct DependencyOptions {
  std::optional<DependencyClient> client;
  std::optional<std::string> base_url;
  std::optional<std::string> trusted_key;
  std::optional<std::string> platform;
  DependencyProgressCallback on_progress;  // a copy of the state after every change
};

// Reads the receipts below the data root without any network request:
// {"dependency", "installed", "directory", "version"}. Throws
// AppDependencyError only for an unsafe dependency name.
nlohmann::ordered_json dependency_install_status(const std::filesystem::path& data_root,
                                                 const std::string& dependency);

// The verified preflight of an install: {"app", "dependency", "platform",
// "id", "version", "archiveBytes", "installedBytes", "requiredBytes",
// "freeBytes", "fits", "targetDirectory", "license"}. Creates nothing.
// Throws AppDependencyError.
nlohmann::ordered_json plan_dependency(const std::string& app, const std::string& dependency,
                                       const std::filesystem::path& data_root, const DependencyOptions& options = {});

// Makes the dependency present and verified and returns {"app",
// "dependency", "version", "directory", "source"} ("existing" or
// "download"). Installs of one key in this process run one at a time; may
// download for minutes. Throws AppDependencyError.
nlohmann::ordered_json ensure_dependency(const std::string& app, const std::string& dependency,
                                         const std::filesystem::path& data_root,
                                         const DependencyOptions& options = {});

// The latest progress this process saw for the key, or nullopt.
std::optional<DependencyProgress> dependency_progress(const std::string& app, const std::string& dependency,
                                                      const std::filesystem::path& data_root);

namespace detail {

// Where a release waits while its replacement moves in: the release folder's
// name with BACKUP_SUFFIX appended. The "~" keeps it out of reach of every
// release id (the safe-name rule refuses it), so replacing release "k" can
// never touch an installed release "k.old".
inline constexpr const char* BACKUP_SUFFIX = ".old~";
std::filesystem::path _backup_path(const std::filesystem::path& release);

// Puts the complete `staging` folder in the place of `release`. An existing
// release waits under _backup_path(release) and is moved back when the
// rename fails; the error then passes on.
void _swap_release(const std::filesystem::path& staging, const std::filesystem::path& release);

}  // namespace detail

// The extended-length form of a Windows path text ("\\?\C:\..." or
// "\\?\UNC\server\share\..."); a text already in that form is unchanged.
std::string extended_path_text(const std::string& path);
// The extended form on Windows; the path itself elsewhere.
std::filesystem::path extended_path(const std::filesystem::path& path);

}  // namespace tessarine_shared
