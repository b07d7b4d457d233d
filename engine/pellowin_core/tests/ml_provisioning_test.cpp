// Installed mode: the interpreters come from the verified quorvane-ml bundle,
// provisioned on first use from the download-server stand-in.
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/env_testing.h"
#include "pellowin_core/paths.h"
#include "freeze/tests/provisioning_fixture.h"

namespace pellowin_core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MlProvisioningTest : public freeze::testing::ProvisioningFixture {
 protected:
  void SetUp() override {
    ProvisioningFixture::SetUp();
    ::setenv("TESSARINE_MODE", "installed", 1);
    ::setenv("HOME", dir_.c_str(), 1);
    // Neither the process environment nor an overlay value another test
    // left may name an interpreter: the bundle has to be provisioned.
    for (const char* v : {"QUORVANE_ML_DIR", "PELLOWIN_VOICE_PYTHON"}) {
      ::unsetenv(v);
      base::env::testing::drop_overlay(v);
    }
  }
  void TearDown() override {
    // The lookup records the bundle for the rest of the process; forget it.
    base::env::testing::drop_overlay("QUORVANE_ML_DIR");
    ProvisioningFixture::TearDown();
  }
};

TEST_F(MlProvisioningTest, FirstLookupProvisionsTheBundleAndRemembersIt) {
  json members = json::array({
      {{"name", "envs/stemsep/bin/python"}, {"type", "file"}, {"content", "#!/bin/sh\n"}, {"mode", 0755}},
      {{"name", "matting/Scripts/python.exe"}, {"type", "file"}, {"content", "MZ"}, {"mode", 0644}},
  });
  publish("ml-1", "1.0", {pack("ml-1.tar.gz", members)}, 1, std::nullopt, "quorvane-ml");
  auto stemsep = env_python("stemsep");
  const fs::path release = fs::canonical(data() / "dependencies" / "quorvane-ml" / "ml-1");
  EXPECT_EQ(stemsep, release / "envs" / "stemsep" / "bin" / "python");
  EXPECT_EQ(base::env::get("QUORVANE_ML_DIR"), release.string()) << "children skip provisioning";
  stop_server();  // later lookups never ask the server again
  clear_requests();
  EXPECT_EQ(env_python("matting"), release / "matting" / "Scripts" / "python.exe");
  try {
    env_python("synthrender");
    ADD_FAILURE() << "a missing environment of the bundle was accepted";
  } catch (const MlEnvironmentError& e) {
    EXPECT_STREQ(e.what(),
                 "Verified quorvane-ml is incomplete: missing the 'synthrender' Python environment. "
                 "Reinstall quorvane-ml through Quorvane Settings, then retry.");
  }
}

}  // namespace
}  // namespace pellowin_core
