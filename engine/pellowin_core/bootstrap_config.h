#pragma once
// The bootstrap configuration: the one user choice (the assets folder) that
// must be known before the engine database can be found. It lives in a small
// SQLite file of its own in the home folder; an older JSON file is imported
// once and then moved aside into "bak".
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/record.h"

namespace pellowin_core {

// Body and answer of the bootstrap-config routes.
struct BootstrapConfig {
  std::optional<std::string> assets_dir;
  static const base::record::RecordTable& table();
  bool operator==(const BootstrapConfig&) const = default;
};

// QUORVANE_BOOTSTRAP_DB_PATH when set and not empty, else
// "~/.quorvane/bootstrap.sqlite3". Fixed at start-up (base::env::settle) or
// at the first call before that.
const std::filesystem::path& BOOTSTRAP_DB_PATH();
// The rules of BOOTSTRAP_DB_PATH applied now (its first call, and tests).
std::filesystem::path resolve_bootstrap_db_path();
// The older JSON file, "~/.quorvane/config.json". Fixed like BOOTSTRAP_DB_PATH.
const std::filesystem::path& CONFIG_PATH();

// The configuration: {"assets_dir": folder} when a non-empty folder is set,
// else {}. The first load that finds no row imports the legacy file (when one
// exists) and archives it. Throws base::SqliteError when the bootstrap
// database cannot be made or opened.
nlohmann::json load_bootstrap_config(const std::filesystem::path& db_path = BOOTSTRAP_DB_PATH(),
                                     const std::filesystem::path& legacy_path = CONFIG_PATH());

// Stores `config`'s "assets_dir" as row 1 (null unless it is non-empty text),
// then archives a leftover legacy file. Throws base::SqliteError.
void save_bootstrap_config(const nlohmann::json& config,
                           const std::filesystem::path& db_path = BOOTSTRAP_DB_PATH(),
                           const std::filesystem::path& legacy_path = CONFIG_PATH());

// The configured assets folder, or nullopt when none is set.
std::optional<std::string> bootstrap_assets_dir(const std::filesystem::path& db_path = BOOTSTRAP_DB_PATH(),
                                                const std::filesystem::path& legacy_path = CONFIG_PATH());

// Moves the legacy file into "bak" beside it as the first free name of
// "config.json", "config.1.json", "config.2.json", ... Never overwrites an
// archived file. Returns the new path, or nullopt when the file is gone.
std::optional<std::filesystem::path> archive_legacy_config(const std::filesystem::path& legacy_path);

// What GET /api/bootstrap-config answers: the folder, null when none is set.
BootstrapConfig bootstrap_config_answer(const std::filesystem::path& db_path = BOOTSTRAP_DB_PATH(),
                                        const std::filesystem::path& legacy_path = CONFIG_PATH());

// PUT /api/bootstrap-config: text replaces the folder, empty text clears it,
// null keeps it; saves and answers like the GET.
BootstrapConfig update_bootstrap_config(const BootstrapConfig& body,
                                        const std::filesystem::path& db_path = BOOTSTRAP_DB_PATH(),
                                        const std::filesystem::path& legacy_path = CONFIG_PATH());

// The two routes on JSON: GET answers {"assets_dir": folder or null}; PUT
// validates `body` first and throws base::ValidationError (status 422) when
// it is not an object or "assets_dir" is neither text nor null.
nlohmann::json get_bootstrap_config_route();
nlohmann::json put_bootstrap_config_route(const nlohmann::json& body);

}  // namespace pellowin_core
