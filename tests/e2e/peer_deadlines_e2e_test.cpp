// The running engine against a hung avatar engine: a manifest streamed
// without end leaves the engine's memory flat and the status route answers
// by its deadline; a peer that trickles or never answers holds the start-up
// no longer than discovery allows.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "auth_standin.h"
#include "base/http_client.h"
#include "base/sqlite.h"
#include "peer_standin.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The resident memory of a process, in bytes (0 when it cannot be read).
long long resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

class HungPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_ = std::make_unique<e2e::AuthStandin>(json{{"alice-token", e2e::standin_user("alice")}});
    e2e::PeerStandinOptions options;
    options.role = "avatar";
    avatar_ = std::make_unique<e2e::PeerStandin>(options);
  }

  // Starts the engine; returns the seconds until its first /health answer.
  double start_engine(std::map<std::string, std::string> extra = {}) {
    port_ = e2e::free_port();
    extra["QUORVANE_AUTH_SERVER"] = auth_->url() + "/";
    auto start = std::chrono::steady_clock::now();
    engine_ = std::make_unique<e2e::Program>(
        std::vector<std::string>{e2e::bin("quorvane-engine"), std::to_string(port_)},
        e2e::engine_env(data_.path(), extra));
    EXPECT_EQ(e2e::wait_http(port_, "/health", std::chrono::seconds(60)), 200) << engine_->output();
    return seconds_since(start);
  }

  base::HttpResponse call(const std::string& method, const std::string& target,
                          const std::optional<json>& body = std::nullopt) {
    base::HttpRequest r{.method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + target};
    r.headers.emplace_back("Authorization", "Bearer alice-token");
    r.timeout = 60;
    if (body) {
      r.body = body->dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    return base::http_request(r);
  }

  e2e::TempDir data_, local_;
  std::unique_ptr<e2e::AuthStandin> auth_;
  std::unique_ptr<e2e::PeerStandin> avatar_;
  int port_ = 0;
  std::unique_ptr<e2e::Program> engine_;
};

TEST_F(HungPeers, AnEndlessManifestLeavesTheEngineMemoryFlat) {
  start_engine();
  ASSERT_EQ(call("PUT", "/api/connections/pellowin/endpoint", json{{"base_url", avatar_->url()}}).status, 200);
  // Once answered as usual, so what the route needs anyway is in place.
  ASSERT_EQ(json::parse(call("GET", "/api/connections/pellowin").body)["available"], true);
  const pid_t engine = engine_->child().pid();

  struct Case {
    const char* what;
    json answer;
    double deadline;  // of the manifest request
  };
  const std::vector<Case> cases = {
      // Megabytes a second: the answer's size cap ends each fetch.
      {"endless", {{"endless", true}, {"chunk_bytes", 262144}, {"interval_seconds", 0.01}}, 5.0},
      // Without end but below the cap until the manifest's 5 s deadline ends it.
      {"endless below the cap", {{"endless", true}, {"chunk_bytes", 16384}, {"interval_seconds", 0.1}}, 5.0},
      // A byte at a time: the deadline ends it too.
      {"trickle", {{"trickle", true}, {"interval_seconds", 0.2}}, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    avatar_->script("/plugin/manifest", c.answer);
    const long long before = resident_bytes(engine);
    long long peak = before;
    auto start = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [this] { return call("GET", "/api/connections/pellowin"); });
    while (answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      peak = std::max(peak, resident_bytes(engine));
    double took = seconds_since(start);
    auto got = answer.get();
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(json::parse(got.body)["available"], false);
    EXPECT_LT(took, c.deadline + 2.0) << "one manifest deadline, the peer waited for once";
    EXPECT_LT(peak - before, 6LL << 20) << "engine memory grew by " << (peak - before) / 1024 << " KiB";
  }
}

TEST_F(HungPeers, StartUpWaitsOnAHungPeerNoLongerThanDiscoveryAllows) {
  const std::map<std::string, std::string> installed = {
      {"TESSARINE_MODE", "installed"},
      {"LOCALAPPDATA", local_.path().string()},
      {"HOME", local_.path().string()},
      // Tool provisioning meets a closed port and fails at once.
      {"TESSARINE_DOWNLOAD_SERVER_URL", "http://127.0.0.1:" + std::to_string(e2e::free_port())}};
  // A first start makes the database; the avatar engine is then pointed at by hand.
  start_engine(installed);
  engine_.reset();
  {
    auto db = base::Connection::open(data_.path() / "quorvane.db");
    db.execute(
        "INSERT INTO connection_registry (connection_id, base_url, source, updated_at) "
        "VALUES ('pellowin', ?, 'manual', '2026-01-01T00:00:00+00:00')",
        {avatar_->url()});
  }
  // It never answers its text policy; a published peer trickles its health.
  avatar_->script("/text-policy", json{{"stall", true}});
  e2e::PeerStandinOptions announcing;
  announcing.connection_id = "zembrit";
  e2e::PeerStandin trickling(announcing);
  trickling.script("/health", json{{"trickle", true}, {"interval_seconds", 0.2}});
  trickling.publish(local_.path() / "Tessarine" / "zembrit-endpoint.json");

  double seconds = start_engine(installed);
  // The text-policy fetch and the discovery probe, about 3 s each, then the
  // engine's own start.
  EXPECT_LT(seconds, 12.0) << engine_->output();
  EXPECT_GT(seconds, 5.5) << "both waits ran";
  EXPECT_EQ(avatar_->requests().size(), 1u) << "the start-up asked for the text policy";
  EXPECT_EQ(trickling.requests().size(), 1u) << "discovery asked for the health";
  EXPECT_TRUE(engine_->wait_for_output("TTS text policy cache not refreshed at startup")) << engine_->output();
}

}  // namespace
