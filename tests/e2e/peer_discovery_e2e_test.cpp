// Start-up discovery of an installed-mode engine against stand-in peers that
// publish endpoint files in a fresh family folder.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/sqlite.h"
#include "peer_standin.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using e2e::PeerStandin;
using nlohmann::json;

// Sets only the connection id; role, versions and script keep their defaults, so the peer answers
// as a generic one.
e2e::PeerStandinOptions announcing(const std::string& id) {
  e2e::PeerStandinOptions o;
  o.connection_id = id;
  return o;
}

// Each test publishes its endpoint files first and calls start_engine() afterwards, because
// discovery runs while the engine starts.
class DiscoveringEngine : public ::testing::Test {
 protected:
  // Lies below local_, which start_engine() passes to the engine as both LOCALAPPDATA and HOME.
  fs::path family() const { return local_.path() / "Tessarine"; }

  // Starts the engine and returns the seconds until its first /health answer.
  double start_engine() {
    port_ = e2e::free_port();
    auto start = std::chrono::steady_clock::now();
    engine_ = std::make_unique<e2e::Program>(
        std::vector<std::string>{e2e::bin("quorvane-engine"), std::to_string(port_)},
        e2e::engine_env(data_.path(), {{"TESSARINE_MODE", "installed"},
                                       {"LOCALAPPDATA", local_.path().string()},
                                       {"HOME", local_.path().string()},
                                       // Tool provisioning meets a closed port and fails at once.
                                       {"TESSARINE_DOWNLOAD_SERVER_URL", "http://127.0.0.1:" + std::to_string(closed_port())}}));
    // EXPECT rather than ASSERT, since a gtest ASSERT needs a function returning void and this one
    // returns the seconds.
    EXPECT_EQ(e2e::wait_http(port_, "/health", std::chrono::seconds(30)), 200) << engine_->output();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  static int closed_port() {
    static int port = e2e::free_port();
    return port;
  }

  // Reads the registry straight from the engine's database file, keyed by connection id.
  std::map<std::string, std::string> rows() {
    auto db = base::Connection::open(data_.path() / "quorvane.db");
    std::map<std::string, std::string> out;
    for (const auto& r : db.query("SELECT connection_id, base_url FROM connection_registry"))
      out[*r.text("connection_id")] = *r.text("base_url");
    return out;
  }

  // Declared before engine_ and so destroyed after it: the engine object goes before its folders
  // do.
  e2e::TempDir data_, local_;
  int port_ = 0;
  std::unique_ptr<e2e::Program> engine_;
};

// Three cases: zembrit's file and identity agree, the impostor answers as pellowin behind
// ostrevan's file, and lumetrax's file carries pid 0.
TEST_F(DiscoveringEngine, PublishedPeersAreRecordedAndAnImpostorIsNot) {
  PeerStandin zembrit(announcing("zembrit"));
  zembrit.publish(family() / "zembrit-endpoint.json", {{"token", "zembrit-launch"}});
  PeerStandin impostor(announcing("pellowin"));
  impostor.publish(family() / "ostrevan-endpoint.json");
  PeerStandin dead(announcing("lumetrax"));
  dead.publish(family() / "lumetrax-endpoint.json", {{"pid", 0}});

  start_engine();
  auto found = rows();
  EXPECT_EQ(found["zembrit"], zembrit.url());
  // operator[] gives an empty string for a missing row, so this holds whether pellowin has no row
  // or one with another address.
  EXPECT_NE(found["pellowin"], impostor.url());
  EXPECT_FALSE(found.count("lumetrax"));
  EXPECT_FALSE(found.count("ostrevan"));
  // The entry with pid 0 is dropped before any HTTP request reaches that peer.
  EXPECT_TRUE(dead.requests().empty());
  EXPECT_TRUE(engine_->wait_for_output("Connection discovery found")) << engine_->output();
  EXPECT_TRUE(engine_->wait_for_output("'ostrevan'")) << "the refusal names the listed peer";
  for (const auto& r : zembrit.requests()) EXPECT_FALSE(r["headers"].contains("x-tessarine-engine-token"));
}

TEST_F(DiscoveringEngine, MalformedFilesAndAStallingPeerNeverStopTheStart) {
  PeerStandin stalling(announcing("lumetrax"));
  // Only the manifest stalls. /health is still answered, so the engine gets past that probe and
  // then waits on the manifest.
  stalling.script("/connections/manifest", json{{"stall", true}});
  stalling.publish(family() / "lumetrax-endpoint.json");
  fs::create_directories(family());
  // One file is JSON cut off in the middle, the other is valid JSON but an array instead of an
  // object.
  std::ofstream(family() / "zembrit-endpoint.json") << "{\"baseUrl\": ";
  std::ofstream(family() / "ostrevan-endpoint.json") << "[1, 2]";

  double seconds = start_engine();
  EXPECT_LT(seconds, 9.0) << "about 3 s for /health plus 3 s of silence at most";
  EXPECT_FALSE(rows().count("lumetrax"));
  // A zero timeout only asks: nullopt means the process has not exited.
  EXPECT_EQ(engine_->wait_exit(std::chrono::milliseconds(0)), std::nullopt) << "the engine still runs";
}

}  // namespace
