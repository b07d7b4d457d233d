#pragma once
// The engine database and projects folder are fixed on first use: tests of
// the routers put them in one fresh folder before anything resolves them.
#include <cstdlib>
#include <filesystem>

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

}  // namespace server_tests
