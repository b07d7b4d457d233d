#pragma once
// Where this product keeps its data: the two data-root files of the family
// folder, the start-up choice of the data folder and the three commands with
// which the web interface reads, sets and clears the location.
#include <filesystem>
#include <optional>
#include <string>

#include "tessarine_paths/family_dir.h"
#include "tessarine_paths/result.h"

namespace shell {

inline constexpr const char* OWN_DATA_ROOT_FILE = "quorvane-data-root.json";
inline constexpr const char* FAMILY_DATA_ROOT_FILE = "data-root.json";
inline constexpr const char* APP_IDENTIFIER = "dev.morvenix.quorvane";

// What a data-root file says: nothing (no file), a folder, or an error text.
struct DataRoot {
  enum class Kind { none, folder, error } kind = Kind::none;
  std::filesystem::path folder;
  std::string error;
};

// Reads the "root" of a data-root file: missing file gives none; an
// unreadable file, a missing, non-text or blank "root", or a root that is
// not an existing folder give their error texts; else the trimmed folder.
DataRoot read_data_root_file(const std::filesystem::path& path);

// The data folder at start-up: QUORVANE_DATA_DIR (untrimmed, unless blank),
// then "quorvane-data-root.json", then "data-root.json" + "quorvane", then
// `fallback`. A data-root file's error stops the choice with its text.
Result<std::filesystem::path> resolve_data_folder(const EnvLookup& env,
                                                  const std::optional<std::filesystem::path>& family,
                                                  const std::filesystem::path& fallback);

// <XDG_DATA_HOME or ~/.local/share>/dev.morvenix.quorvane/data; an empty path
// without a home folder.
std::filesystem::path default_data_folder(const EnvLookup& env = process_env);

// The folder stored in "quorvane-data-root.json", nullopt when there is no
// family folder or no file; a read error's text.
Result<std::optional<std::string>> get_data_location(const std::optional<std::filesystem::path>& family);

// Stores the trimmed `path` (an existing folder) as this product's data
// root; answers the trimmed text.
Result<std::string> set_data_location(const std::optional<std::filesystem::path>& family, const std::string& path);

// Deletes "quorvane-data-root.json"; a missing file is fine.
Status clear_data_location(const std::optional<std::filesystem::path>& family);

}  // namespace shell
