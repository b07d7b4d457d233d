/*
 * Keeps the assets folder in a one-row SQLite table and moves an older JSON file's value into it.
 * Loads and saves each open their own connection and work in a transaction; a load without a row
 * imports the legacy file, and both archive that file only after their commit. The route functions
 * validate and wrap these calls, and an update is a load, a change of the JSON object and a save.
 * folder_of is the one rule for what counts as a folder, used on import, save and answer.
 */
#include "pellowin_core/bootstrap_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/env.h"
#include "base/files.h"
#include "base/record_fields.h"
#include "base/sqlite.h"

namespace pellowin_core {
namespace fs = std::filesystem;
namespace {

fs::path quorvane_home() { return base::env::home_folder() / ".quorvane"; }

// Every load and save opens its own connection; the engine and its render
// children may all hold one, hence the long wait.
base::Connection open_bootstrap_db(const fs::path& db_path) {
  // A bare file name has an empty parent, and there is no folder to make for it.
  if (db_path.has_parent_path()) fs::create_directories(db_path.parent_path());
  base::OpenOptions options;
  options.busy_timeout = std::chrono::milliseconds(30000);
  options.foreign_keys = false;
  auto db = base::Connection::open(db_path, options);
  // The CHECK holds the table to the single row with id 1, which the statements in this code name
  // directly.
  db.exec_script(
      "CREATE TABLE IF NOT EXISTS bootstrap_config ("
      "id INTEGER PRIMARY KEY CHECK (id = 1), assets_dir TEXT)");
  return db;
}

// A folder worth storing: non-empty text. Anything else stores null.
std::optional<std::string> folder_of(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("assets_dir");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// The legacy file's folder; unreadable or unparsable files count as {}.
std::optional<std::string> read_legacy_folder(const fs::path& legacy_path) {
  auto text = base::read_text(legacy_path);
  if (!text) return std::nullopt;
  // With exceptions off, broken JSON comes back as a discarded value, which is tested next.
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return folder_of(parsed);
}

nlohmann::json config_of(const std::optional<std::string>& folder) {
  nlohmann::json out = nlohmann::json::object();
  // An unset folder leaves the member out instead of storing null; folder_of reads both the same
  // way.
  if (folder) out["assets_dir"] = *folder;
  return out;
}

std::optional<std::string> stored_folder(base::Connection& db) {
  auto row = db.query_one("SELECT assets_dir FROM bootstrap_config WHERE id = 1");
  if (!row) return std::nullopt;
  auto value = row->text("assets_dir");
  // Empty text in the row counts as unset, the same rule folder_of applies to JSON.
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

fs::path resolve_bootstrap_db_path() {
  if (auto v = base::env::get("QUORVANE_BOOTSTRAP_DB_PATH"); v && !v->empty()) return fs::path(*v);
  return quorvane_home() / "bootstrap.sqlite3";
}

const fs::path& BOOTSTRAP_DB_PATH() {
  // A function-local static is computed once, even with several threads, so later changes of the
  // environment do not move the path.
  static const fs::path path = resolve_bootstrap_db_path();
  return path;
}

const fs::path& CONFIG_PATH() {
  static const fs::path path = quorvane_home() / "config.json";
  return path;
}

namespace {
// The variable exists only so that its initialiser registers the callback during static
// initialisation; the callback's two calls fill the statics above.
[[maybe_unused]] const bool kBootstrapPathsSettled = base::env::at_settle([] {
  BOOTSTRAP_DB_PATH();
  CONFIG_PATH();
});
}  // namespace

nlohmann::json load_bootstrap_config(const fs::path& db_path, const fs::path& legacy_path) {
  auto db = open_bootstrap_db(db_path);
  // Only a possible import writes; take the write lock up front then, so two
  // processes importing at once wait for each other instead of failing.
  bool may_import = fs::exists(legacy_path);
  std::optional<std::string> folder;
  bool imported = false;
  {
    base::Tx tx(db, may_import ? base::TxMode::immediate : base::TxMode::deferred);
    bool has_row = db.query_one("SELECT 1 FROM bootstrap_config WHERE id = 1").has_value();
    // An existing row wins even when its folder is null, so a choice the user has cleared is not
    // brought back by a legacy file that is still there.
    if (has_row) {
      folder = stored_folder(db);
    } else if (may_import && fs::exists(legacy_path)) {
      folder = read_legacy_folder(legacy_path);
      // The row is written even when the legacy file held no usable folder; its presence is what
      // marks the import as done.
      db.execute("INSERT INTO bootstrap_config (id, assets_dir) VALUES (1, ?)", {folder});
      imported = true;
    }
    tx.commit();
  }
  // Comes after the commit. If the process stops in between, the row is already stored and the
  // file is merely left over; archiving first could lose the folder.
  if (imported) archive_legacy_config(legacy_path);
  return config_of(folder);
}

void save_bootstrap_config(const nlohmann::json& config, const fs::path& db_path, const fs::path& legacy_path) {
  auto db = open_bootstrap_db(db_path);
  base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    // Inserts row 1 or overwrites it, so a save works whether or not a load has made the row
    // before.
    c.execute(
        "INSERT INTO bootstrap_config (id, assets_dir) VALUES (1, ?) "
        "ON CONFLICT(id) DO UPDATE SET assets_dir = excluded.assets_dir",
        {folder_of(config)});
  });
  if (fs::exists(legacy_path)) archive_legacy_config(legacy_path);
}

std::optional<std::string> bootstrap_assets_dir(const fs::path& db_path, const fs::path& legacy_path) {
  return folder_of(load_bootstrap_config(db_path, legacy_path));
}

std::optional<fs::path> archive_legacy_config(const fs::path& legacy_path) {
  fs::path bak = legacy_path.parent_path() / "bak";
  fs::create_directories(bak);
  std::string stem = legacy_path.stem().string();
  std::string suffix = legacy_path.extension().string();
  // Tries "config.json", then "config.1.json" and so on. The exists test skips names known to be
  // taken, and the rename settles a race for a free one: EEXIST just moves on to the next number.
  for (int n = 0;; ++n) {
    fs::path dest = bak / (n == 0 ? legacy_path.filename().string() : stem + "." + std::to_string(n) + suffix);
    if (fs::exists(dest)) continue;
    // RENAME_NOREPLACE: another process archiving at the same moment must not
    // overwrite a file already moved aside.
    if (renameat2(AT_FDCWD, legacy_path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return dest;
    int err = errno;
    if (err == EEXIST) continue;
    // ENOENT can also mean that the target folder is missing, so the source is looked up before
    // the file is reported gone.
    if (err == ENOENT && !fs::exists(legacy_path)) return std::nullopt;
    if (err == EINVAL || err == ENOSYS) {  // file system without no-replace renames
      fs::rename(legacy_path, dest);
      return dest;
    }
    throw std::system_error(err, std::generic_category(), "cannot archive " + legacy_path.string());
  }
}

Q_RECORD_TABLE(BootstrapConfig) { Q_FIELD(assets_dir); }

BootstrapConfig bootstrap_config_answer(const fs::path& db_path, const fs::path& legacy_path) {
  return BootstrapConfig{folder_of(load_bootstrap_config(db_path, legacy_path))};
}

BootstrapConfig update_bootstrap_config(const BootstrapConfig& body, const fs::path& db_path,
                                        const fs::path& legacy_path) {
  // Starting from the stored configuration is what lets a null body keep the folder, since the
  // save below overwrites the row with whatever `config` holds. This load may also import the
  // legacy folder first.
  auto config = load_bootstrap_config(db_path, legacy_path);
  if (body.assets_dir) {
    // Erasing the member makes folder_of return nullopt, so the save stores null.
    if (body.assets_dir->empty()) config.erase("assets_dir");
    else config["assets_dir"] = *body.assets_dir;
  }
  save_bootstrap_config(config, db_path, legacy_path);
  return BootstrapConfig{folder_of(config)};
}

nlohmann::json get_bootstrap_config_route() { return base::dump(bootstrap_config_answer()); }

nlohmann::json put_bootstrap_config_route(const nlohmann::json& body) {
  auto request = base::validate<BootstrapConfig>(body, {"body"});
  // Runs only when a folder was sent, and before anything is stored; the second argument names the
  // body member concerned.
  if (request.assets_dir) base::require_path_text(*request.assets_dir, {"body", "assets_dir"});
  return base::dump(update_bootstrap_config(request));
}

}  // namespace pellowin_core
