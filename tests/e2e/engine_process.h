#pragma once
// Helpers of the black-box tests: free loopback ports, fresh temporary
// folders and a running quorvane-engine that is killed with its group.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/hashing.h"
#include "base/http_client.h"
#include "base/process.h"

namespace e2e {

namespace fs = std::filesystem;

// A loopback port that was free a moment ago (bound to port 0, read, released).
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("quorvane-e2e-" + base::random_hex(12))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string engine_binary() { return std::string(Q_BIN_DIR) + "/quorvane-engine"; }

// quorvane-engine serving on a free port with `env`; waits until GET /health
// answers (throws after `ready_timeout`).
class RunningEngine {
 public:
  explicit RunningEngine(std::map<std::string, std::string> env,
                         std::chrono::seconds ready_timeout = std::chrono::seconds(20))
      : port_(free_port()) {
    base::ProcessSpec spec;
    spec.argv = {engine_binary(), std::to_string(port_)};
    spec.env = std::move(env);
    spec.capture = false;
    child_ = std::make_unique<base::ChildProcess>(spec);
    auto deadline = std::chrono::steady_clock::now() + ready_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (child_->try_wait()) throw std::runtime_error("quorvane-engine ended before serving");
      try {
        base::HttpRequest req;
        req.url = base_url() + "/health";
        req.timeout = 1.0;
        if (base::http_request(req).status == 200) return;
      } catch (const base::HttpTransportError&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("quorvane-engine did not serve /health in time");
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  base::HttpResponse get(const std::string& path, double timeout = 10.0) const {
    base::HttpRequest req;
    req.url = base_url() + path;
    req.timeout = timeout;
    return base::http_request(req);
  }

 private:
  int port_;
  std::unique_ptr<base::ChildProcess> child_;  // killed with its group on destruction
};

}  // namespace e2e
