/*
 * Checks how an environment name is turned into a Python interpreter path, and how project paths,
 * wrapper scripts and data folders are located. The fixture moves HOME, the data folder and the
 * download server to throwaway values; each test then lays out small interpreter files and asks
 * env_python which one wins. Settings reach the code through two layers, the process environment
 * and an in-process overlay that outranks it, so both have to be cleared between tests. The data
 * folder test starts this binary again, because those folders are fixed on first use.
 */
#include "pellowin_core/paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/env.h"
#include "base/env_testing.h"
#include "base/hashing.h"
#include "base/process.h"
#include "support/process_env.h"
#include "support/temp_dir.h"

namespace pellowin_core {
namespace {

namespace fs = std::filesystem;

class MlPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = dir_.path();
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "bundle");
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("QUORVANE_DATA_DIR", (tmp_ / "data").c_str(), 1);
    // Any download attempt meets a closed loopback port and fails at once.
    ::setenv("TESSARINE_DOWNLOAD_SERVER_URL", "http://127.0.0.1:9", 1);
    // Other tests of the binary may have left these in the overlay, where
    // they would hide the process environment this fixture sets.
    for (const char* v : {"QUORVANE_ML_DIR", "PELLOWIN_VOICE_PYTHON", "TESSARINE_MODE"}) {
      ::unsetenv(v);
      base::env::testing::drop_overlay(v);
    }
  }
  // Restoring the process environment does not reach the overlay, so a bundle folder set by one
  // test would outrank the settings of the next.
  void TearDown() override { base::env::testing::drop_overlay("QUORVANE_ML_DIR"); }
  // Two bytes without execute permission are enough here: the lookup tests only ask which path is
  // chosen and do not run the file.
  fs::path touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!";
    return path;
  }
  fs::path bundle() const { return tmp_ / "bundle"; }
  // The lookup records a provisioned bundle in the in-process overlay, which
  // outranks the process environment; tests set it the same way ("" = unset).
  static void set_ml_dir(const fs::path& dir) { base::env::set_overlay("QUORVANE_ML_DIR", dir.string()); }
  fs::path conda_python(const std::string& name) {
    return touch(tmp_ / "home" / "miniconda3" / "envs" / name / "bin" / "python");
  }
  // Declared before dir_ and built before SetUp runs, so it captures the values from before the
  // fixture changes them.
  qtest::SavedProcessEnv saved_env_;  // HOME and the rest go back afterwards
  qtest::TempDir dir_;
  fs::path tmp_;
};

// Candidates are created from the weakest to the strongest, and each new file must displace the
// one before while the older files stay in place. Creating them the other way round would prove
// nothing after the first check.
TEST_F(MlPathsTest, BundleCandidatesAreTriedInOrder) {
  ::setenv("TESSARINE_MODE", " Installed ", 1);
  set_ml_dir(bundle());
  fs::path scripts = touch(bundle() / "videopost" / "Scripts" / "python.exe");
  EXPECT_EQ(env_python("videopost"), scripts);
  fs::path bin = touch(bundle() / "videopost" / "bin" / "python");
  EXPECT_EQ(env_python("videopost"), bin);
  fs::path envs_plain = touch(bundle() / "envs" / "videopost" / "python.exe");
  EXPECT_EQ(env_python("videopost"), envs_plain);
  fs::path envs_bin = touch(bundle() / "envs" / "videopost" / "bin" / "python");
  EXPECT_EQ(env_python("videopost"), envs_bin);
}

TEST_F(MlPathsTest, MissingBundleEnvironmentFailsOnlyInInstalledMode) {
  set_ml_dir(bundle());
  // This interpreter exists during the installed-mode check too, so the error there shows that
  // installed mode refuses to fall back to conda.
  fs::path conda = conda_python("stemsep");
  ::setenv("TESSARINE_MODE", "installed", 1);
  try {
    env_python("stemsep");
    ADD_FAILURE() << "an incomplete bundle was accepted";
  } catch (const MlEnvironmentError& e) {
    EXPECT_STREQ(e.what(),
                 "Verified quorvane-ml is incomplete: missing the 'stemsep' Python environment. "
                 "Reinstall quorvane-ml through Quorvane Settings, then retry.");
  }
  // Development: the gap falls through to the voice interpreter, then conda.
  ::setenv("TESSARINE_MODE", "dev", 1);
  EXPECT_EQ(env_python("stemsep"), conda);
  fs::path voice = touch(tmp_ / "voice" / "python");
  ::setenv("PELLOWIN_VOICE_PYTHON", voice.c_str(), 1);
  // The voice interpreter is not tied to an environment name and wins over the conda folder that
  // answered a moment ago.
  EXPECT_EQ(env_python("stemsep"), voice);
}

// A voice path that names no file ends the search with no result, although a matching conda
// environment exists. Only an empty value lets the search go on to conda.
TEST_F(MlPathsTest, VoicePythonSetButMissingMeansNothing) {
  conda_python("genretag");
  ::setenv("PELLOWIN_VOICE_PYTHON", (tmp_ / "nope" / "python").c_str(), 1);
  EXPECT_EQ(env_python("genretag"), std::nullopt);
  ::setenv("PELLOWIN_VOICE_PYTHON", "", 1);  // empty counts as unset
  EXPECT_TRUE(env_python("genretag").has_value());
}

TEST_F(MlPathsTest, CondaFoldersAndAbsentEnvironments) {
  // The random suffix keeps the name from matching an environment that happens to exist on the
  // machine.
  EXPECT_EQ(env_python("q-no-such-env-" + base::random_hex(6)), std::nullopt);
  fs::path anaconda = touch(tmp_ / "home" / "anaconda3" / "envs" / "myenv" / "bin" / "python");
  EXPECT_EQ(env_python("myenv"), anaconda);
  // With the same name in both folders, miniconda3 comes before anaconda3.
  fs::path mini = conda_python("myenv");
  EXPECT_EQ(env_python("myenv"), mini);
}

TEST_F(MlPathsTest, OtherNamesNeverProvision) {
  ::setenv("TESSARINE_MODE", "installed", 1);
  fs::path conda = conda_python("voiceclone");
  EXPECT_EQ(env_python("voiceclone"), conda);
  // SetUp names this folder but does not create it, so its absence is the evidence that nothing
  // was provisioned.
  EXPECT_FALSE(fs::exists(tmp_ / "data")) << "provisioning ran for a name outside the bundle";
}

TEST_F(MlPathsTest, FailedProvisioningNamesTheRemedy) {
  ::setenv("TESSARINE_MODE", "installed", 1);
  try {
    env_python("matting");
    ADD_FAILURE() << "provisioning cannot succeed here";
  } catch (const MlEnvironmentError& e) {
    const std::string prefix =
        "quorvane-ml is not available. Install quorvane-ml through Quorvane Settings, then retry: ";
    // A search pinned to position 0 is a prefix test. The cause after the prefix varies, so the
    // next check only requires that there is one.
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    EXPECT_GT(std::string(e.what()).size(), prefix.size());
  }
  // A failed attempt must leave no bundle folder recorded, or later lookups would take the bundle
  // as present.
  EXPECT_EQ(base::env::non_blank("QUORVANE_ML_DIR"), std::nullopt);
  // Outside installed mode nothing is provisioned and absence is no error.
  ::setenv("TESSARINE_MODE", "dev", 1);
  EXPECT_EQ(env_python("matting"), std::nullopt);
}

TEST(ProjectPath, PrefersTheCodeRootUnlessOnlyTheDataFolderHasIt) {
  qtest::TempDir dir;
  fs::path tmp = dir.path();
  fs::path code = tmp / "code", data = tmp / "data";
  fs::create_directories(code / "assets");
  fs::create_directories(data / "assets");
  std::ofstream(data / "assets" / "a.png") << "x";
  std::ofstream(data / "assets" / "b.png") << "x";
  std::ofstream(code / "assets" / "b.png") << "x";
  qtest::SavedProcessEnv saved_env;
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  // a.png is only in the data folder, b.png is in both and c.png in neither, so only the first
  // resolves to the data folder.
  EXPECT_EQ(project_path_in("assets/a.png", code, data), data / "assets" / "a.png");
  EXPECT_EQ(project_path_in("assets/b.png", code, data), code / "assets" / "b.png");
  EXPECT_EQ(project_path_in("assets/c.png", code, data), code / "assets" / "c.png");
  EXPECT_EQ(project_path_in("assets/a.png", code, code), code / "assets" / "a.png");
  EXPECT_EQ(project_path_in("/abs/x.png", code, data), fs::path("/abs/x.png"));
  EXPECT_EQ(project_path_in("~/x.png", code, data), tmp / "home" / "x.png");

}

TEST(WrapperForEnv, NamesTheScriptAndItsFallbackFolder) {
  ::setenv("PELLOWIN_VOICE_CLONE_DIR", "/opt/voice", 1);
  // Dashes in the environment name become underscores in the script name: my-env gives
  // run_in_my_env_env.sh.
  EXPECT_EQ(wrapper_for_env("my-env"), fs::path("/opt/voice/run_in_my_env_env.sh"));
  ::unsetenv("PELLOWIN_VOICE_CLONE_DIR");
  EXPECT_EQ(wrapper_for_env("my-env"),
            PROJECT_DIR().parent_path().parent_path() / "pellowin" / "run_in_my_env_env.sh");
}

TEST(DataFolders, AppDataFallsBackToTheCodeRootWhenTheDataFolderIsMissing) {
  // The folders are fixed on first use, so the check runs in a fresh process
  // of this binary that has not read them yet.
  if (std::getenv("Q_DATA_FOLDERS_CHILD")) {
    EXPECT_TRUE(fs::is_directory(PROJECT_DIR()));
    EXPECT_EQ(DATA_DIR(), fs::path("/q-no-such-folder/pellowin-data"));
    EXPECT_EQ(APP_DATA_DIR(), PROJECT_DIR());
    return;
  }
  base::ProcessSpec spec;
  // The filter limits the child to this one test, so no other test can read the folders first.
  spec.argv = {fs::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=DataFolders.AppDataFallsBackToTheCodeRootWhenTheDataFolderIsMissing"};
  // The first variable sends the child into the branch above; without it the child would start a
  // further child.
  spec.env = {{"Q_DATA_FOLDERS_CHILD", "1"}, {"PELLOWIN_DATA_DIR", "/q-no-such-folder/pellowin-data"}};
  auto result = base::run_process(spec, std::chrono::seconds(60));
  // Failed expectations in the child surface here as a non-zero exit code, with its output as the
  // message.
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
}  // namespace pellowin_core
