#pragma once
// The engine database file is fixed for the process on first use, so every
// test of this binary shares one temporary file, made and brought to the
// current schema before the first test. Include and call from any test file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "server/db.h"
#include "support.h"

namespace server_tests {

// Set by a test for a helper process it starts from this binary: the
// helper opens the database of the test that started it.
inline constexpr const char* kInheritedDb = "QUORVANE_TEST_INHERITED_DB";

class TempDbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QUORVANE_BOOTSTRAP_DB_PATH", (dir_.path() / "bootstrap.sqlite3").c_str(), 1);
    const char* inherited = std::getenv(kInheritedDb);
    setenv("QUORVANE_DB_PATH", inherited ? inherited : (dir_.path() / "quorvane.db").c_str(), 1);
    auto db = server::get_db();
    server::init_db(db);
  }

 private:
  e2e::TempDir dir_;
};

// Registers the environment once per process, however many files call it.
inline bool use_temp_db() {
  static const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new TempDbEnvironment);
    return true;
  }();
  return registered;
}

}  // namespace server_tests
