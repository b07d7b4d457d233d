/*
 * Runs two of the engine's start-up steps, the path defaults and the tool provisioning, and reads
 * their effect back from environment variables. The variables belong to the whole test process, so
 * SetUp clears or sets those that a test relies on.
 */
#include "server_entry/server_entry_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const char* kPathVars[] = {"QUORVANE_DB_PATH", "QUORVANE_PROJECTS_DIR", "QUORVANE_HYPERFRAMES_DIR",
                           "QUORVANE_BLOCKS_DRAFTS_DIR", "PELLOWIN_DATA_DIR"};

class ServerEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only named here, not made, so the folder checks also show that data_paths creates the
    // missing parent.
    dir_ = tmp_.path() / "data";
    for (const char* v : kPathVars) unsetenv(v);
    unsetenv("QUORVANE_COMPONENT_ERROR");
    setenv("QUORVANE_DATA_DIR", dir_.c_str(), 1);
    // Any download attempt meets a closed loopback port and fails at once.
    setenv("TESSARINE_DOWNLOAD_SERVER_URL", "http://127.0.0.1:9", 1);
  }
  qtest::TempDir tmp_;
  fs::path dir_;
};

TEST_F(ServerEntryTest, DataPathsDefaultOnlyWhatIsAbsentAndAlwaysMakeTheFolders) {
  // Set before the call: this one must survive while the other four are derived from the data
  // root.
  setenv("QUORVANE_DB_PATH", "/somewhere/else.db", 1);
  server_entry::detail::data_paths();
  EXPECT_STREQ(getenv("QUORVANE_DB_PATH"), "/somewhere/else.db");
  EXPECT_EQ(fs::path(getenv("QUORVANE_PROJECTS_DIR")), dir_ / "quorvane-projects");
  EXPECT_EQ(fs::path(getenv("QUORVANE_HYPERFRAMES_DIR")), dir_ / "hyperframes");
  EXPECT_EQ(fs::path(getenv("QUORVANE_BLOCKS_DRAFTS_DIR")), dir_ / "hyperframes-drafts");
  EXPECT_EQ(fs::path(getenv("PELLOWIN_DATA_DIR")), dir_ / "pellowin-data");
  for (const char* sub : {"quorvane-projects", "hyperframes", "hyperframes-drafts", "pellowin-data"})
    EXPECT_TRUE(fs::is_directory(dir_ / sub)) << sub;
}

TEST_F(ServerEntryTest, BlankDataRootSetsNothing) {
  // Two spaces are a set but blank value, which must count as no data root.
  setenv("QUORVANE_DATA_DIR", "  ", 1);
  server_entry::detail::data_paths();
  for (const char* v : kPathVars) EXPECT_EQ(getenv(v), nullptr) << v;
}

TEST_F(ServerEntryTest, ProvisioningRunsOnlyInInstalledMode) {
  struct Case {
    const char* mode;  // nullptr: absent
    bool provisions;
  };
  // An absent mode counts as installed, and letter case and outer spaces are ignored, but an empty
  // value is a set one and does not provision.
  const Case cases[] = {{nullptr, true}, {"installed", true}, {" Installed ", true}, {"dev", false}, {"", false}};
  for (const auto& c : cases) {
    // Cleared for each case, or the failure left by an earlier one would make "dev" look
    // provisioned.
    unsetenv("QUORVANE_COMPONENT_ERROR");
    if (c.mode) setenv("TESSARINE_MODE", c.mode, 1);
    else unsetenv("TESSARINE_MODE");
    server_entry::detail::provision_installed_components();
    // Nothing can be installed here, so provisioning that ran leaves its
    // failure behind instead of pretending the tools are there.
    const char* err = getenv("QUORVANE_COMPONENT_ERROR");
    EXPECT_EQ(err != nullptr && *err != '\0', c.provisions) << (c.mode ? c.mode : "(absent)");
  }
}

}  // namespace
