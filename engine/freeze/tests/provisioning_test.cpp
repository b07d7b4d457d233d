// Provisioning through the verified installer, against the download-server
// stand-in, with manifests signed by the development key the engine trusts.
#include <gtest/gtest.h>

#include "freeze/component_environment.h"
#include "freeze/tests/provisioning_fixture.h"

namespace freeze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ProvisioningTest : public testing::ProvisioningFixture {
 protected:
  // The content is a shell script without commands and the mode is octal, readable and executable
  // for all; that is enough for a check of the layout.
  static json file(const std::string& name) {
    return {{"name", name}, {"type", "file"}, {"content", "#!/bin/sh\n"}, {"mode", 0755}};
  }
  void publish_tools(const std::vector<std::string>& files, const std::string& id = "tools-1") {
    json members = json::array();
    for (const auto& f : files) members.push_back(file(f));
    // One archive holds all members, and the id also names the folder the release is installed in:
    // "tools-1" is looked up under dep_dir() below.
    publish(id, "1.0", {pack(id + ".tar.gz", members)});
  }
};

const std::vector<std::string> kCompleteTools = {"bin/ffmpeg", "bin/ffprobe", "node", "hyperframes/dist/cli.js",
                                                 "chrome-headless-shell/chrome-headless-shell"};

TEST_F(ProvisioningTest, InstalledBundleExportsItsTools) {
  publish_tools(kCompleteTools);
  Environment env{{"PATH", "/usr/bin"}};
  Environment out = provision_quorvane_tools(env);
  // The results are compared as text, so links in the path are resolved first.
  const fs::path release = fs::canonical(dep_dir() / "tools-1");
  EXPECT_EQ(out["HYPERFRAMES_FFMPEG_PATH"], (release / "bin" / "ffmpeg").string());
  EXPECT_EQ(out["QUORVANE_HYPERFRAMES_CLI"], (release / "hyperframes" / "dist" / "cli.js").string());
  EXPECT_EQ(out["HYPERFRAMES_BROWSER_PATH"], (release / "chrome-headless-shell" / "chrome-headless-shell").string());
  EXPECT_EQ(out["PATH"], release.string() + ":" + (release / "bin").string() + ":/usr/bin");
  EXPECT_EQ(provision_component_path("quorvane-tools"), release.string()) << "a second call reuses the install";
}

TEST_F(ProvisioningTest, HalfUnpackedBundleNamesWhatIsMissing) {
  // The release itself is intact and installs; it is the layout check afterwards that refuses it.
  publish_tools({"bin/ffmpeg", "bin/ffprobe", "hyperframes/cli.js"});
  try {
    provision_quorvane_tools(Environment{{"PATH", "/usr/bin"}});
    ADD_FAILURE() << "an incomplete bundle was accepted";
  } catch (const QuorvaneComponentError& e) {
    EXPECT_STREQ(e.what(),
                 "The verified quorvane-tools component is incomplete; missing Node 22, Chromium. "
                 "Reinstall quorvane-tools from Quorvane Settings.");
  }
}

TEST_F(ProvisioningTest, InstallerFailuresKeepTheirMessage) {
  // Nothing has been installed yet in this test's fresh folder, so there is no earlier manifest to
  // fall back on.
  stop_server();
  try {
    provision_quorvane_tools();
    ADD_FAILURE() << "nothing can be installed without the server";
  } catch (const QuorvaneComponentError& e) {
    const std::string message = e.what();
    // The start and the end of the message are pinned, while the cause between them may vary.
    EXPECT_EQ(message.rfind("could not fetch quorvane-tools from the download server: ", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with("; check your connection and retry")) << message;
  }
  // The download server may come from the caller instead of the process.
  publish_tools(kCompleteTools);
  start_server();
  ::setenv("TESSARINE_DOWNLOAD_SERVER_URL", "http://127.0.0.1:9", 1);
  EXPECT_NO_THROW(provision_component_path("quorvane-tools", Environment{{"TESSARINE_DOWNLOAD_SERVER_URL", origin_}}));
}

TEST_F(ProvisioningTest, OfflineStartUsesTheLastVerifiedManifest) {
  publish_tools(kCompleteTools);
  // This first run, with the server up, leaves the install and the manifest that the run after
  // stop_server() relies on.
  provision_quorvane_tools();
  stop_server();
  Environment out = provision_quorvane_tools();
  EXPECT_TRUE(fs::is_regular_file(out["QUORVANE_NODE"]));
}

}  // namespace
}  // namespace freeze
