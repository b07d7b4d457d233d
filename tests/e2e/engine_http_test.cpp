// The built quorvane-engine in API mode, talked to over loopback HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/process.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One raw exchange, so the target reaches the engine exactly as written.
std::string raw_get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Connection: close asks the engine to end the connection after its answer, and that is what
  // ends the recv loop below: the socket has no timeout, so a kept-alive connection would leave
  // the loop blocked.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The loop stops on an orderly close (0) and on an error (-1) alike, so a failed connection
  // comes back as an empty string and fails the caller's search for a status line.
  return got;
}

// Gives each test an engine process of its own, on its own port and data folder, already answering
// requests when the test body starts.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = e2e::free_port();
    engine_ = std::make_unique<e2e::Program>(
        std::vector<std::string>{e2e::bin("quorvane-engine"), std::to_string(port_)},
        e2e::engine_env(data_.path(), {{"QUORVANE_DIST_DIR", ""}}));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
    // engine that never came up.
    ASSERT_EQ(e2e::wait_http(port_, "/health", 15s), 200) << "engine did not answer /health";
  }

  base::HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                         const std::string& method = "GET") {
    base::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    r.headers = std::move(headers);
    r.timeout = 10;
    return base::http_request(r);
  }

  // Declared before engine_ because members are destroyed in reverse order: the engine object goes
  // first, and only then is the folder it writes to removed.
  e2e::TempDir data_;
  int port_ = 0;
  std::unique_ptr<e2e::Program> engine_;
};

TEST_F(Engine, OpenRoutesAndErrorAnswers) {
  auto health = get("/health");
  // Compared as parsed JSON, so spacing does not matter here; the 404 body below is compared byte
  // for byte.
  EXPECT_EQ(nlohmann::json::parse(health.body), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(health.header("content-type"), "application/json");

  auto manifest = nlohmann::json::parse(get("/connections/manifest").body);
  EXPECT_EQ(manifest["connectionId"], "quorvane");
  EXPECT_EQ(manifest["version"], "0.2.0");
  EXPECT_EQ(manifest["endpoints"]["plugins"], "/api/plugins");

  // The query value is a marker: the end of this test searches the log for abc123 to prove that
  // query strings stay out of it.
  auto missing = get("/no/such/route?ticket=abc123");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");

  auto preflight = get("/api/projects", {{"Origin", "quorvane://localhost"}, {"Access-Control-Request-Method", "PUT"}},
                       "OPTIONS");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "quorvane://localhost");
  auto refused = get("/api/projects", {{"Origin", "http://example.com"}, {"Access-Control-Request-Method", "GET"}},
                     "OPTIONS");
  EXPECT_EQ(refused.status, 400);

  // %2F is an encoded slash. Decoded, the path would read /api/projects/../../etc, so the answer
  // must be a plain 404 and not something found by climbing out of the route.
  auto encoded = raw_get(port_, "/api/projects/..%2F..%2Fetc");
  EXPECT_NE(encoded.find("HTTP/1.1 404"), std::string::npos);

  // Request lines reach the engine's log file: not the quiet /health, never a query string.
  std::string log;
  // The log line may reach the file after the client has its answer, so the file is read again
  // every 50 ms for up to 5 seconds. Running out of time is not a failure here; the expectations
  // below decide and print the log.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    log = base::read_text(data_.path() / "quorvane-engine.log").value_or("");
    if (log.find("WARNING [tessarine.requests] OPTIONS /api/projects 400 ") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  // The status follows the path directly in the searched text, so a logged query string would
  // break this match as well.
  EXPECT_NE(log.find("WARNING [tessarine.requests] GET /no/such/route 404 "), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING [tessarine.requests] OPTIONS /api/projects 400 "), std::string::npos) << log;
  EXPECT_EQ(log.find("GET /health"), std::string::npos) << log;
  EXPECT_EQ(log.find("abc123"), std::string::npos) << log;
}

TEST_F(Engine, TerminationStopsGracefully) {
  ::kill(engine_->child().pid(), SIGTERM);
  auto status = engine_->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  // Zero shows that the engine handled the signal and exited by itself, since SIGTERM's default
  // action would have killed it.
  EXPECT_EQ(*status, 0);
}

// A stop leaves no thread behind: the engine joins what it started (the
// signal watcher, the background services, the request workers, even with a
// client still connected) and says so in its log before it exits.
TEST_F(Engine, TerminationJoinsEveryThread) {
  // Any HTTP answer will do, the 404 included; the requests are there to put the engine to work
  // before it is told to stop.
  for (const char* target : {"/health", "/api/projects", "/no/such/route", "/health"})
    EXPECT_GT(get(target).status, 0) << target;
  // This connection never sends a request and is closed only after the wait below, so the engine
  // has to stop while a client is still attached.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ::kill(engine_->child().pid(), SIGTERM);
  auto status = engine_->wait_exit(30s);
  ::close(idle);
  ASSERT_TRUE(status.has_value()) << "the engine did not stop";
  EXPECT_EQ(*status, 0);
  const std::string log = base::read_text(data_.path() / "quorvane-engine.log").value_or("");
  EXPECT_NE(log.find("Stopped with every thread joined"), std::string::npos) << log;
  EXPECT_EQ(log.find("still running at exit"), std::string::npos) << log;
}

}  // namespace
