#pragma once
// The engine database and projects folder are fixed on first use: tests of
// the routers put them in one fresh folder before anything resolves them.
#include <cstdlib>
#include <filesystem>

#include "base/sqlite.h"
#include "support.h"

namespace server_tests {

inline const std::filesystem::path& data_root() {
  static const std::filesystem::path root = [] {
    const std::filesystem::path home = e2e::use_temporary_home();
    ::setenv("QUORVANE_DB_PATH", (home / "data" / "quorvane.db").c_str(), 1);
    ::setenv("QUORVANE_PROJECTS_DIR", (home / "data" / "projects").c_str(), 1);
    return home / "data";
  }();
  return root;
}

// data_root() emptied: a test that restores, damages or fills the engine's
// data leaves nothing for the next test of the process. Idle pooled
// connections close first: a new file may take the old one's inode number.
inline const std::filesystem::path& fresh_data_root() {
  const auto& root = data_root();
  base::close_idle_connections();
  std::error_code ignored;
  if (std::filesystem::is_directory(root))
    for (const auto& entry : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(entry.path(), ignored);
  std::filesystem::create_directories(root);
  return root;
}

}  // namespace server_tests
