// The shared sign-in and host secret on a real Secret Service: a private
// session bus with an unlocked gnome-keyring, the driver as the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "shell_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::Driver;
using shell_test::eventually;
using shell_test::run_with_input;

// Looks in three fixed folders and does not read PATH, so a tool installed elsewhere counts as
// missing and the tests are skipped.
bool on_path(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// A driver environment whose data root is unusable, so no engine starts.
std::map<std::string, std::string> shell_env(const fs::path& home, const std::string& bus) {
  fs::create_directories(home / "family" / "Tessarine");
  std::ofstream(home / "family" / "Tessarine" / "quorvane-data-root.json") << "{}";
  return {{"HOME", home.string()}, {"LOCALAPPDATA", (home / "family").string()}, {"DBUS_SESSION_BUS_ADDRESS", bus}};
}

// Starts a private bus in the temporary home and unlocks a keyring on it, so the tests never touch
// the keyring of the person running them.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the bus is started, which is why TearDown checks daemon_
    // for null.
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"})
      if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    bus_ = "unix:path=" + (home_.path() / "bus").string();
    daemon_ = std::make_unique<base::ChildProcess>(base::ProcessSpec{
        .argv = {"dbus-daemon", "--session", "--nofork", "--address=" + bus_}, .capture = false});
    // The socket file shows that the bus has been set up; the keyring can only be unlocked over it
    // after that.
    ASSERT_TRUE(eventually([&] { return fs::exists(home_.path() / "bus"); }));
    ASSERT_TRUE(shell_test::unlock_keyring({{"HOME", home_.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", bus_}}));
  }
  void TearDown() override {
    // The keyring daemon leaves with its bus.
    if (daemon_) daemon_->kill_group(SIGTERM);
  }
  std::map<std::string, std::string> env() { return shell_env(home_.path(), bus_); }

  // Members are destroyed in reverse order, so daemon_ goes before the folder that holds its
  // socket.
  e2e::TempDir home_;
  std::string bus_;
  std::unique_ptr<base::ChildProcess> daemon_;
};

// Walks the sign-in through empty, stored, refused overwrite and cleared; each step depends on the
// one before.
TEST_F(SecretService, SharedSignInRoundTrip) {
  Driver d(env());
  EXPECT_EQ(d.request("read_shared_auth")["ok"], nullptr);
  std::string kana;
  // The text is 3000 bytes in UTF-8 but 1000 units in UTF-16. It is accepted while 2000 letters,
  // fewer UTF-8 bytes but 2000 units, are refused below, so the size limit cannot be one on UTF-8
  // bytes.
  for (int i = 0; i < 1000; ++i) kana += "\u3042";
  EXPECT_EQ(d.request("write_shared_auth", {{"content", kana}})["ok"], true);
  EXPECT_EQ(d.request("read_shared_auth")["ok"], kana);
  EXPECT_EQ(d.request("write_shared_auth", {{"content", std::string(2000, 'a')}})["ok"], false);
  // A refused write must leave the stored value as it was.
  EXPECT_EQ(d.request("read_shared_auth")["ok"], kana);
  EXPECT_EQ(d.request("clear_shared_auth")["ok"], true);
  // The second clear answers false because nothing is left to remove.
  EXPECT_EQ(d.request("clear_shared_auth")["ok"], false);
  EXPECT_EQ(d.request("read_shared_auth")["ok"], nullptr);
}

TEST_F(SecretService, HostSecretIsStableAcrossShells) {
  std::string first;
  {
    // The scope ends the first driver before the second starts, so an equal secret must come from
    // the keyring and not from memory.
    Driver d(env());
    first = d.request("get_nimbrel_host_secret")["ok"].get<std::string>();
  }
  // 64 lower-case hex digits stand for 32 bytes.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  Driver again(env());
  EXPECT_EQ(again.request("get_nimbrel_host_secret")["ok"], first);
}

TEST_F(SecretService, BlankSecretStoredByAnotherProgramIsRefused) {
  // The attributes have to match the ones the shell searches by, or it would not find this entry
  // and the error below would not appear. The value is three blanks.
  ASSERT_EQ(run_with_input({"secret-tool", "store", "--label=other program", "service", "com.morvenix.tessarine",
                            "account", "nimbrel-host-secret", "target", "nimbrel-host-secret@com.morvenix.tessarine"},
                           {{"DBUS_SESSION_BUS_ADDRESS", bus_}}, "   "),
            0);
  Driver d(env());
  EXPECT_EQ(d.request("get_nimbrel_host_secret")["error"], "the stored Kelvora host secret is empty");
  // Asking again shows that the first refusal did not replace the blank entry with a new secret.
  EXPECT_EQ(d.request("get_nimbrel_host_secret")["error"], "the stored Kelvora host secret is empty");
}

// The bus address names a socket that does not exist. Sign-in commands then answer as if nothing
// were stored, while the host secret reports an error, because a caller cannot go on without it.
TEST(NoSecretService, SignInCommandsFoldAndTheSecretNamesTheKeyring) {
  e2e::TempDir home;
  Driver d(shell_env(home.path(), "unix:path=" + (home.path() / "no-bus").string()));
  EXPECT_EQ(d.request("read_shared_auth")["ok"], nullptr);
  EXPECT_EQ(d.request("write_shared_auth", {{"content", "x"}})["ok"], false);
  EXPECT_EQ(d.request("clear_shared_auth")["ok"], false);
  auto secret = d.request("get_nimbrel_host_secret");
  // Only the start of the message is compared, as the rest depends on the cause.
  EXPECT_EQ(secret["error"].get<std::string>().rfind("could not access the OS keyring: ", 0), 0u) << secret.dump();
}

}  // namespace
