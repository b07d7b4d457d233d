#pragma once
// The engine database and projects folder are fixed on first use: tests of
// the routers put them in one fresh folder before anything resolves them.
#include <cstdlib>
#include <filesystem>

#include "base/sqlite.h"
#include "server/db.h"
#include "support.h"

namespace server_tests {

inline const std::filesystem::path& data_root() {
  static const std::filesystem::path root = [] {
    const std::filesystem::path home = e2e::use_temporary_home();
    // A binary whose temporary database was fixed before its first test
    // keeps it: the children its tests start are told the same files.
    if (!std::getenv("QUORVANE_DB_PATH")) {
      ::setenv("QUORVANE_DB_PATH", (home / "data" / "quorvane.db").c_str(), 1);
      ::setenv("QUORVANE_PROJECTS_DIR", (home / "data" / "projects").c_str(), 1);
    } else {
      ::setenv("QUORVANE_PROJECTS_DIR", server::PROJECTS_DIR().c_str(), 1);
    }
    return home / "data";
  }();
  return root;
}

// data_root() emptied, and the engine's database and projects folder with it
// wherever the first test of the process fixed them: a test that restores,
// damages or fills the engine's data leaves nothing for the next test of the
// process. Idle pooled connections close first: a new file may take the old
// one's inode number. The database comes back empty, with its schema.
inline const std::filesystem::path& fresh_data_root() {
  const auto& root = data_root();
  base::close_idle_connections();
  std::error_code ignored;
  auto empty = [&](const std::filesystem::path& folder) {
    if (std::filesystem::is_directory(folder, ignored))
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        std::filesystem::remove_all(entry.path(), ignored);
    std::filesystem::create_directories(folder, ignored);
  };
  empty(root);
  empty(server::PROJECTS_DIR());
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(server::DB_PATH().string() + suffix, ignored);
  auto db = server::get_db();
  server::init_db(db);
  return root;
}

}  // namespace server_tests
