#pragma once
// The engine database, quorvane.db: where it is, how every connection to it is
// opened, and how its schema is created and upgraded in place. Stores open
// one connection per operation and hold the SQL; routes, services and the
// pipeline call stores (scripts/check-sql-outside-stores enforces it).
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/sqlite.h"

namespace server {

// The engine database file, the one every store, runtime and render child
// opens (nothing else derives a database path): QUORVANE_DB_PATH when set and not empty
// (unchanged), else "quorvane.db" in the bootstrap configuration's assets
// folder, else the development default "data/quorvane.db" under the working
// folder. Fixed for the life of the process when start-up settles the
// environment (base::env::settle), or at the first call before that.
const std::filesystem::path& DB_PATH();

// The rules of DB_PATH applied now, reading the environment and the bootstrap
// configuration afresh. Throws base::SqliteError when the bootstrap database
// must be read and cannot be.
std::filesystem::path resolve_db_path();

// The projects folder: QUORVANE_PROJECTS_DIR when set and not empty, else
// "quorvane-projects" beside the file named by QUORVANE_DB_PATH, else
// "quorvane-projects" in the bootstrap configuration's assets folder, else the
// development default "data/quorvane-projects" under the working folder.
// Resolved on the first call and fixed for the life of the process.
const std::filesystem::path& PROJECTS_DIR();

// The rules of PROJECTS_DIR applied now. Throws base::SqliteError when the
// bootstrap database must be read and cannot be.
std::filesystem::path resolve_projects_dir();

// The connection of the project and document stores: DB_PATH, as for every
// other store (one database, however the paths are set), brought to the
// current schema (cheap once this process has upgraded that file). Throws
// like get_db and init_db.
base::Connection _get_conn();

// Opens `path` (DB_PATH when not given): makes its folder with any missing
// parents, opens or creates the file, turns on WAL and foreign keys and a
// 5-second lock wait. Creates no schema. Throws std::filesystem_error or
// base::SqliteError.
base::Connection get_db();
base::Connection get_db(const std::filesystem::path& path);

// Brings the database on `db` to the current schema: the creation script (46
// tables, 8 indexes), then _migrate_schema. Idempotent; on an up-to-date
// database it takes no write lock and writes nothing. Throws
// base::SqliteError when a statement fails.
void init_db(base::Connection& db);

namespace detail {

// The upgrade steps, in order: added columns, the four further indexes, the
// retired table dropped, music links back-filled, the root brand seeded, the
// legacy plugin registry moved. Called by init_db. A column that another
// process adds at the same moment is taken as done, not as an error.
void _migrate_schema(base::Connection& db);

// One column step of the upgrade: adds to `table` each column of the
// upgrade's fixed list for it that `known` does not list, re-reading the
// table's columns when another writer added one first; `known` is updated.
// Names reach SQL only from that list, quoted. Throws std::invalid_argument
// for a table the list does not name, base::SqliteError when a column
// cannot be added.
void add_missing_columns(base::Connection& db, std::string_view table, std::set<std::string>& known);

}  // namespace detail

}  // namespace server
