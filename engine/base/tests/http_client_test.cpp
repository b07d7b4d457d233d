/*
 * Runs the HTTP client against a real server on the loopback address, so statuses, headers, time
 * limits and size caps are seen over actual sockets. The fixture registers the routes, binds a
 * free port and serves from a second thread; tests build addresses from that port through url().
 * Failures without a usable answer must arrive as HttpTransportError with a kind, while HTTP
 * statuses such as 404 are ordinary results. A separate listener that never accepts provides the
 * connect failures.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/json", [](const httplib::Request& req, httplib::Response& res) {
      // The received Authorization value is sent back as a header, so a test can see what actually
      // reached the server.
      res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
      res.set_content("{\"ok\":true}", "application/json");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, req.get_header_value("Content-Type"));
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/json"); });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // The delay is five times the 0.3 second limit the tests set, so the client gives up first.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    server_.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3500));
      res.set_content("late", "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300000, 'x'), "application/octet-stream");
    });
    // A chunked answer that never ends while the client reads.
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        const std::string chunk(65536, '1');
        // Returning false ends the answer; that happens once the client has gone away, and lets
        // the server thread finish.
        return sink.is_writable() && sink.write(chunk.data(), chunk.size());
      });
    });
    // Binding comes before the thread starts, so port_ is known when the first address is built.
    // Listening blocks, hence the thread, and the loop below waits until the server really runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void TearDown() override {
    // Stopping makes the blocking listen call return; joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The server is declared before the thread that uses it, and TearDown joins that thread before
  // either is destroyed.
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpClientTest, StatusHeadersAndBodies) {
  auto r = base::http_request({.url = url("/json"), .headers = {{"Authorization", "Bearer t"}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  // The server wrote "X-Seen-Auth", so this lookup also shows that header names match regardless
  // of case.
  EXPECT_EQ(r.header("x-seen-auth"), "Bearer t");
  // A header sent with an empty value reads as empty, without the line end.
  EXPECT_EQ(base::http_request({.url = url("/json")}).header("x-seen-auth"), "");
  auto post = base::http_json("POST", url("/echo"), "{\"a\":1}");
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.body, "{\"a\":1}");
  EXPECT_EQ(base::http_request({.url = url("/missing")}).status, 404);
}

TEST_F(HttpClientTest, RedirectsAreOffUnlessAsked) {
  // Without the option the 302 itself is the result, not an error.
  EXPECT_EQ(base::http_request({.url = url("/redirect")}).status, 302);
  EXPECT_EQ(base::http_request({.url = url("/redirect"), .follow_redirects = true}).status, 200);
}

TEST_F(HttpClientTest, TransportErrorsAreApartFromStatuses) {
  EXPECT_THROW(base::http_request({.url = url("/slow"), .timeout = 0.3}), base::HttpTransportError);
  server_.stop();
  thread_.join();
  // TearDown joins thread_ once more, and joining a thread that is already joined throws. An empty
  // thread gives it something to join.
  thread_ = std::thread([] {});
  EXPECT_THROW(base::http_request({.url = url("/json"), .connect_timeout = 1}), base::HttpTransportError);
  // A scheme other than HTTP must fail even though the named file exists on the usual system.
  EXPECT_THROW(base::http_request({.url = "file:///etc/passwd"}), base::HttpTransportError);
}

// A listener whose accept queue is full: the kernel drops further connection
// attempts, so a client waits for its connect limit.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
    // getsockname then reads back the choice.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      // The sockets are non-blocking because a connect to the full queue would otherwise hang the
      // constructor.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), len);
      fillers_.push_back(c);
    }
    // Gives the pending handshakes time to fill the queue before a test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~FullListener() {
    // The fillers have to stay open for the listener's whole life, since they are what occupies
    // the queue.
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

base::TransportErrorKind failure_of(const base::HttpRequest& request) {
  try {
    base::http_request(request);
  } catch (const base::HttpTransportError& e) {
    return e.kind();
  }
  // The failure must be recorded here: the value returned next is also the expected kind of the
  // "other scheme" case, so a comparison alone would miss a request that succeeded.
  ADD_FAILURE() << "no transport error for " << request.url;
  return base::TransportErrorKind::other;
}

TEST_F(HttpClientTest, TransportErrorsSayTheirKind) {
  using Kind = base::TransportErrorKind;
  FullListener full;
  int closed_port = 0;
  {
    // The inner scope closes this listener again, leaving a port where nothing listens. As full is
    // still open, the two ports differ.
    FullListener gone;
    closed_port = gone.port();
  }
  struct Case {
    const char* what;
    base::HttpRequest request;
    Kind kind;
  };
  // Both time limits must report the same kind. The low-speed case uses /stall, which stays silent
  // for 3.5 seconds, well past its window of one second.
  std::vector<Case> cases = {
      {"refused", {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"}, Kind::not_connected},
      {"connect limit", {.url = "http://127.0.0.1:" + std::to_string(full.port()) + "/", .connect_timeout = 0.5},
       Kind::connect_timeout},
      {"whole-request limit", {.url = url("/slow"), .timeout = 0.3}, Kind::timeout},
      {"low-speed limit", {.url = url("/stall"), .timeout = 0, .low_speed_bytes = 1, .low_speed_seconds = 1},
       Kind::timeout},
      {"other scheme", {.url = "file:///etc/passwd"}, Kind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.request), c.kind) << c.what;
}

TEST_F(HttpClientTest, StreamingDeliversChunksAndCanAbort) {
  size_t got = 0;
  long status_seen = 0;
  // The head callback records the status, and the chunks go only to the first callback, so the
  // returned body stays empty.
  auto r = base::http_stream(
      {.url = url("/big")}, [&](std::string_view chunk) { got += chunk.size(); return true; },
      [&](const base::HttpResponse& head) { status_seen = head.status; });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(got, 300000u);
  EXPECT_TRUE(r.body.empty());
  // A callback that returns false aborts the transfer, which the caller sees as a transport error.
  EXPECT_THROW(base::http_stream({.url = url("/big")}, [](std::string_view) { return false; }),
               base::HttpTransportError);
}

TEST_F(HttpClientTest, CollectedAnswersStopAtTheirSizeCap) {
  struct Case {
    const char* what;
    base::HttpRequest request;
    std::string message;  // "" when the answer is collected whole
  };
  // The cap is inclusive: 300000 bytes pass a cap of 300000 and fail one of 299999. The message
  // gives whole MiB where the limit is one, so 1 << 20 reads as "1 MiB", and plain bytes
  // otherwise.
  const std::vector<Case> cases = {
      {"under the cap", {.url = url("/big"), .max_body_bytes = 300000}, ""},
      {"over the cap", {.url = url("/big"), .max_body_bytes = 299999}, "answer larger than the limit of 299999 bytes"},
      {"no cap", {.url = url("/big"), .max_body_bytes = 0}, ""},
      {"endless, the default cap", {.url = url("/endless"), .timeout = 20}, "answer larger than the limit of 64 MiB"},
      {"endless, a small cap", {.url = url("/endless"), .max_body_bytes = 1 << 20},
       "answer larger than the limit of 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      auto r = base::http_request(c.request);
      // Reached only when nothing was thrown, so a case that expected a refusal fails here.
      EXPECT_EQ(c.message, "");
      EXPECT_EQ(r.body.size(), 300000u);
    } catch (const base::HttpTransportError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.kind(), base::TransportErrorKind::too_large);
    }
  }
  // A streamed call hands every chunk on: the caller counts.
  size_t got = 0;
  base::http_stream({.url = url("/big"), .max_body_bytes = 10}, [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  });
  EXPECT_EQ(got, 300000u);
}

TEST(UrlEncode, ReservedCharactersAreEscaped) {
  // Escaping works on UTF-8 bytes: the two bytes of "é" become %C3%A9, and a space becomes %20,
  // not a plus sign.
  EXPECT_EQ(base::url_encode("a b/c?d=é"), "a%20b%2Fc%3Fd%3D%C3%A9");
  EXPECT_EQ(base::url_encode("safe-_.~09AZaz"), "safe-_.~09AZaz");
  EXPECT_EQ(base::url_encode("a/b?c"), "a%2Fb%3Fc");
  // Dots are unreserved, so a ".." segment passes through unchanged.
  EXPECT_EQ(base::url_encode(".."), "..");
}

}  // namespace
