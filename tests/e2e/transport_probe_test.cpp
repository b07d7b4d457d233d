// Hostile and careless clients against the built engine: each probe is
// answered 4xx or refused, never with a crash, and /health keeps answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth_standin.h"
#include "server/auth.h"
#include "support/load_wait.h"
#include "support.h"
#include "tessarine_shared/tests/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

using Socket = test_support::RawConnection;

std::string read_all(Socket& s) { return s.read_until("\x01never"); }

using test_support::body_of;
using test_support::status_of;

// A listening socket that never accepts: an auth server that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, SOMAXCONN);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class TransportProbe : public ::testing::Test {
 protected:
  void start_engine(const std::string& auth_server, std::map<std::string, std::string> env = {}) {
    port_ = e2e::free_port();
    env["QUORVANE_AUTH_SERVER"] = auth_server;
    engine_ = std::make_unique<e2e::Program>(
        std::vector<std::string>{e2e::bin("quorvane-engine"), std::to_string(port_)},
        e2e::engine_env(data_.path(), env));
    ASSERT_EQ(e2e::wait_http(port_, "/health", 15s), 200) << engine_->output();
  }

  // /health on a new connection answers 200 within `limit` (a second).
  void expect_health_within_a_second(std::chrono::milliseconds limit = 1s) {
    auto start = Clock::now();
    Socket s(port_);
    ASSERT_TRUE(s.ok());
    s.send_text("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(read_all(s)), 200) << engine_->output();
    EXPECT_LT(Clock::now() - start, limit);
  }

  e2e::TempDir data_;
  int port_ = 0;
  std::unique_ptr<e2e::Program> engine_;
};

struct Probe {
  const char* name;
  std::string request;  // sent as it is
  int status;           // the answer expected
  bool may_be_refused;  // the engine may also drop the connection unanswered
  const char* body_holds = "";
};

std::string put_config(const std::string& body, const std::string& auth = "Authorization: Bearer alice-token\r\n") {
  return "PUT /api/bootstrap-config HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(TransportProbe, BadBodiesAreAnswered4xxAndTheEngineServesOn) {
  e2e::AuthStandin auth(json{{"alice-token", e2e::standin_user("alice")}});
  start_engine(auth.url());
  const std::string deep = std::string(45000, '[') + std::string(45000, ']');
  const std::string oversized_head =
      "PUT /api/bootstrap-config HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer alice-token\r\n"
      "Content-Type: application/json\r\nContent-Length: 1610612736\r\n\r\n";
  std::string chunked_flood =
      "PUT /api/bootstrap-config HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer alice-token\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 80; ++i) chunked_flood += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  const Probe probes[] = {
      {"nesting 45,000 deep", put_config(deep), 422, false, "json_invalid"},
      {"number past the double range", put_config(R"({"assets_dir": 1e999999})"), 422, false, "json_invalid"},
      {"negative number past the range", put_config(R"({"assets_dir": -1e400})"), 422, false, "json_invalid"},
      {"declared body over the cap, none sent", oversized_head, 413, false},
      {"chunked body over the cap", chunked_flood, 413, true},
      {"large body without credentials, none sent",
       "PUT /api/bootstrap-config HTTP/1.1\r\nHost: x\r\nContent-Length: 1610612736\r\n\r\n", 401, false},
      {"no body and no length", "PUT /api/bootstrap-config HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Authorization: Bearer alice-token\r\n\r\n", 422, false, "missing"},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.name);
    Socket s(port_);
    ASSERT_TRUE(s.ok());
    s.send_text(probe.request);
    std::string answer = read_all(s);
    if (!(probe.may_be_refused && answer.empty())) {
      EXPECT_EQ(status_of(answer), probe.status) << answer.substr(0, 300);
      EXPECT_NE(body_of(answer).find(probe.body_holds), std::string::npos) << answer.substr(0, 300);
    }
    expect_health_within_a_second();
  }
}

TEST_F(TransportProbe, SlowHeadsDoNotStarveHealth) {
  start_engine("http://127.0.0.1:9");
  // More slow clients than workers, each holding a request head open.
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 600; ++i) {
    slow.push_back(std::make_unique<Socket>(port_));
    slow.back()->send_text("GET /health HTTP/1.1\r\nHost: x\r\n");
  }
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) expect_health_within_a_second();
  for (auto& s : slow) s->send_text("X-Slow: 1\r\n");
  expect_health_within_a_second();
}

TEST_F(TransportProbe, RequestHeadHasOneDeadline) {
  start_engine("http://127.0.0.1:9");
  // Each read is quick, the head never ends: a header line every 3 s, or
  // one byte every 50 ms.
  struct Trickle {
    const char* name;
    std::string piece;
    std::chrono::milliseconds every;
  } trickles[] = {{"a line every 3 s", "X-Line: 1\r\n", 3000ms}, {"a byte every 50 ms", "x", 50ms}};
  std::vector<std::thread> clients;
  std::vector<Clock::duration> took(std::size(trickles));
  std::vector<char> closed(std::size(trickles), 0);  // one per thread, so not vector<bool>
  for (size_t i = 0; i < std::size(trickles); ++i) {
    clients.emplace_back([&, i] {
      Socket slow(port_);
      auto start = Clock::now();
      slow.send_text("GET /health HTTP/1.1\r\nX-Long: ");
      while (Clock::now() - start < 14s && !(closed[i] = slow.closed_within(trickles[i].every)))
        slow.send_text(trickles[i].piece);
      took[i] = Clock::now() - start;
    });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < std::size(trickles); ++i) {
    SCOPED_TRACE(trickles[i].name);
    EXPECT_TRUE(closed[i]);
    EXPECT_GE(took[i], 9s);
    EXPECT_LT(took[i], 13s);
  }
}

TEST_F(TransportProbe, HangingAuthServerLeavesWorkersForOthers) {
  SilentServer hanging;
  start_engine(hanging.url());
  const auto health_took = [&] {
    const auto start = Clock::now();
    expect_health_within_a_second(60s);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };
  const auto baseline = health_took();
  std::vector<std::unique_ptr<Socket>> waiting;
  for (int i = 0; i < 600; ++i) {
    waiting.push_back(std::make_unique<Socket>(port_));
    waiting.back()->send_text("GET /api/bootstrap-config HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Authorization: Bearer random-" + std::to_string(i) + "\r\n\r\n");
  }
  std::this_thread::sleep_for(300ms);
  // The health request queues behind the 600 connections accepted before it,
  // each of them answered or parked first: a worker held by the silent
  // server would keep it for the auth check's whole time-out, and checks
  // that take turns on a lock shared by every database connection kept it
  // two seconds. The limit stays below the time-out however busy the machine.
  const auto kAuthTimeout = std::chrono::milliseconds(static_cast<long>(server::AUTH_TIMEOUT_SECONDS * 1000));
  const auto limit = std::min(qtest::load_stretched(500ms), kAuthTimeout / 2);
  EXPECT_LT(health_took(), baseline + limit);
  // Every check past the share of workers is answered at once, as if the
  // auth server were down; the rest wait for it, and end as unreachable too
  // once the time-out passes, so only the answers before it count. Which
  // requests win a share depends on how the workers pick them up, not on
  // the order they were sent, so every answer is read at the same time.
  std::atomic<int> answered_503{0};
  const auto start = Clock::now();
  const auto at_once = std::min(qtest::load_stretched(2s), kAuthTimeout / 2);
  std::vector<std::thread> readers;
  for (auto& socket : waiting) {
    readers.emplace_back([&, s = socket.get()] {
      std::string answer = read_all(*s);
      if (status_of(answer) == 503 && Clock::now() - start < at_once) ++answered_503;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_GE(answered_503, 600 - server::MAX_UPSTREAM_CHECKS);
}

// A burst of requests for the catalogue's posters on a fresh engine: the
// first draws them all, and while it does every other request is told at
// once to ask again (503 with Retry-After) instead of waiting for it inside
// a worker, so /health and a save answer as fast as before the burst. The
// drawing here is a Node that takes its time and draws nothing.
TEST_F(TransportProbe, ABurstOfPosterRequestsHoldsNoWorkerWhileTheyAreDrawn) {
  e2e::AuthStandin auth(json{{"alice-token", e2e::standin_user("alice")}});
  const std::filesystem::path tools = data_.path() / "tools";
  std::filesystem::create_directories(tools / "modules" / "puppeteer-core");
  const std::filesystem::path node = tools / "node";
  std::ofstream(node) << "#!/bin/sh\nsleep 15\nexit 1\n";
  ::chmod(node.c_str(), 0755);
  start_engine(auth.url(), {{"QUORVANE_NODE", node.string()},
                            {"QUORVANE_BROWSER_MODULES", (tools / "modules").string()},
                            {"HYPERFRAMES_BROWSER_PATH", node.string()}});
  const std::string auth_header = "Authorization: Bearer alice-token\r\n";
  auto ask = [&](const std::string& head, const std::string& body = "") {
    auto s = std::make_unique<Socket>(port_);
    s->send_text(head + "Host: x\r\nConnection: close\r\n" + auth_header +
                 (body.empty() ? "" : "Content-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n") + "\r\n" + body);
    return s;
  };
  auto took = [&](const std::string& head, const std::string& body, int status) {
    const auto start = Clock::now();
    auto s = ask(head, body);
    EXPECT_EQ(status_of(read_all(*s)), status) << head;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };
  const std::string health = "GET /health HTTP/1.1\r\n";
  const std::string save = "POST /api/projects HTTP/1.1\r\n";
  const auto health_before = took(health, "", 200);
  const auto save_before = took(save, R"({"name": "Before"})", 201);
  auto blocks = json::parse(body_of(read_all(*ask("GET /api/hyperframes/blocks HTTP/1.1\r\n"))), nullptr, false);
  ASSERT_TRUE(blocks.is_array() && !blocks.empty()) << blocks;

  std::vector<std::unique_ptr<Socket>> burst;
  for (int i = 0; i < 560; ++i) {
    const std::string name = blocks[static_cast<std::size_t>(i) % blocks.size()]["name"];
    burst.push_back(ask("GET /api/hyperframes/blocks/" + name + "/poster HTTP/1.1\r\n"));
  }
  std::this_thread::sleep_for(300ms);
  const auto limit = qtest::load_stretched(500ms);
  EXPECT_LT(took(health, "", 200), health_before + limit);
  EXPECT_LT(took(save, R"({"name": "During"})", 201), save_before + limit);

  // Every request but the one drawing is answered at once, with when to ask again.
  std::atomic<int> told_to_wait{0};
  const auto start = Clock::now();
  const auto at_once = qtest::load_stretched(3s);
  std::vector<std::thread> readers;
  for (auto& socket : burst) {
    readers.emplace_back([&, s = socket.get()] {
      const std::string answer = read_all(*s);
      if (status_of(answer) == 503 && answer.find("Retry-After: ") != std::string::npos &&
          Clock::now() - start < at_once)
        ++told_to_wait;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_GE(told_to_wait, 559);
}

}  // namespace
