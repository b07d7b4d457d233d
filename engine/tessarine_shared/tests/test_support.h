#pragma once
// Test helpers: a captured log, an application served on a free loopback
// port, and raw HTTP exchanges that send a request target exactly as given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/log.h"
#include "tessarine_shared/http_app.h"

namespace test_support {

// Every line logged while it lives, as "LEVEL [logger] message".
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) { base::log::add_root_sink(sink_); }
  ~CapturedLog() { base::log::remove_root_sink(sink_); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // The lines of one logger, as "LEVEL message".
  std::vector<std::string> of(const std::string& logger) const {
    std::vector<std::string> out;
    std::string tag = " [" + logger + "] ";
    for (const auto& line : lines()) {
      auto at = line.find(tag);
      if (at == std::string::npos) continue;
      out.push_back(line.substr(0, at) + " " + line.substr(at + tag.size()));
    }
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::string line(buf.data(), buf.size());
      if (!line.empty() && line.back() == '\n') line.pop_back();
      // Drop "YYYY-MM-DD HH:MM:SS,mmm ".
      std::lock_guard lock(lines_mutex);
      lines.push_back(line.size() > 24 ? line.substr(24) : line);
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// Serves `app` on 127.0.0.1 and a free port until destroyed.
class Serving {
 public:
  explicit Serving(tessarine_shared::HttpApp& app) : app_(app) {
    thread_ = std::thread([this] {
      try {
        app_.serve("127.0.0.1", 0);
      } catch (...) {
      }
    });
    app_.wait_until_listening(std::chrono::seconds(10));
  }
  ~Serving() {
    app_.stop();
    thread_.join();
  }
  int port() const { return app_.port(); }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + target;
  }

 private:
  tessarine_shared::HttpApp& app_;
  std::thread thread_;
};

// A connected loopback socket, closed on destruction. `source` is the
// client's own address (any of 127.0.0.0/8), so one test can be several
// clients to a bound kept per client address.
class RawConnection {
 public:
  explicit RawConnection(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) close();
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { close(); }
  bool ok() const { return fd_ >= 0; }
  // False once the peer has closed or reset the connection.
  bool send_text(const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
      ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // True when the peer closes the connection within `wait` (what it sends
  // meanwhile is dropped).
  bool closed_within(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  // Reads until `marker` has arrived, the peer closes or 10 s pass.
  std::string read_until(const std::string& marker) {
    std::string got;
    char buf[4096];
    while (got.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One request with the target sent verbatim ("Connection: close"); returns
// the whole answer text.
inline std::string raw_exchange(int port, const std::string& method, const std::string& target,
                                const std::string& extra_headers = "") {
  RawConnection c(port);
  c.send_text(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers +
              "\r\n");
  return c.read_until("\x01never");
}

inline int status_of(const std::string& answer) {
  auto sp = answer.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(answer.c_str() + sp + 1);
}

inline std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace test_support
