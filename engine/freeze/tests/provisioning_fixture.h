#pragma once
// Provisioning tests: the installer fixture (fresh folder, download-server
// stand-in) with releases signed by the development key the engine trusts,
// and the engine's variables pointing at both.
#include <cstdlib>
#include <filesystem>

#include "support/build_paths.h"
#include "support/process_env.h"
#include "tessarine_shared/tests/dependency_fixture.h"

namespace freeze::testing {

class ProvisioningFixture : public tessarine_shared::testing::DependencyFixture {
 protected:
  void SetUp() override {
    DependencyFixture::SetUp();
    // Provisioning passes no key of its own: releases must carry the built-in one.
    std::filesystem::copy_file(std::filesystem::path(Q_SOURCE_DIR) / "standins" / "keys" /
                                   "dev-dependency-signing.pem",
                               dir_ / "key.pem", std::filesystem::copy_options::overwrite_existing);
    ::setenv("QUORVANE_DATA_DIR", data().c_str(), 1);
    ::setenv("TESSARINE_DOWNLOAD_SERVER_URL", origin_.c_str(), 1);
  }

 private:
  // What a test exports (these folders, the tools it provisioned) ends with it.
  qtest::SavedProcessEnv saved_env_;
};

}  // namespace freeze::testing
