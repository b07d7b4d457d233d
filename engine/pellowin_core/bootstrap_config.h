#pragma once
// The bootstrap configuration: the one user choice (the assets folder) that
// must be known before the engine database can be found. It lives in a small
// SQLite file of its own in the home folder; an older JSON file is imported
// once and then moved aside into "bak".
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pellowin_core {

// QUORVANE_BOOTSTRAP_DB_PATH when set and not empty, else
// "~/.quorvane/bootstrap.sqlite3". Resolved on the first call, then fixed.
const std::filesystem::path& BOOTSTRAP_DB_PATH();
// The rules of BOOTSTRAP_DB_PATH applied now (its first call, and tests).
std::filesystem::path resolve_bootstrap_db_path();
// The older JSON file, "~/.quorvane/config.json". Resolved on the first call.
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

// What GET /api/bootstrap-config answers: {"assets_dir": folder or null}.
nlohmann::json bootstrap_config_answer(const std::filesystem::path& db_path = BOOTSTRAP_DB_PATH(),
                                       const std::filesystem::path& legacy_path = CONFIG_PATH());

// PUT /api/bootstrap-config with an already validated body (an object whose
// "assets_dir" is text, null or absent): text replaces the folder, empty text
// clears it, null or absent keeps it; saves and answers like the GET.
nlohmann::json update_bootstrap_config(const nlohmann::json& body,
                                       const std::filesystem::path& db_path = BOOTSTRAP_DB_PATH(),
                                       const std::filesystem::path& legacy_path = CONFIG_PATH());

}  // namespace pellowin_core
