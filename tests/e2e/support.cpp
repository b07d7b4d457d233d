#include "support.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/http_client.h"
#include "support/build_paths.h"
#include "support/load_wait.h"

namespace e2e {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

const std::filesystem::path& use_temporary_home() {
  static TempDir home;
  static const bool set = [] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("QUORVANE_BOOTSTRAP_DB_PATH", (home.path() / ".quorvane" / "bootstrap.sqlite3").c_str(), 1);
    return true;
  }();
  (void)set;
  return home.path();
}

std::string bin(const std::string& name) { return std::string(Q_BIN_DIR) + "/" + name; }

std::optional<long> wait_http(int port, const std::string& path, std::chrono::milliseconds timeout) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::optional<long> status;
  qtest::eventually(
      [&] {
        try {
          status = base::http_request({.url = url, .connect_timeout = 0.5, .timeout = 2}).status;
          return true;
        } catch (const base::HttpTransportError&) {
          return false;
        }
      },
      timeout);
  return status;
}

struct Program::Impl {
  std::mutex mutex;
  std::condition_variable drained_cv;
  bool drained = false;
  std::string output;
  std::thread reader;
};

Program::Program(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::optional<std::filesystem::path> cwd)
    : impl_(std::make_shared<Impl>()) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.cwd = std::move(cwd);
  child_ = std::make_unique<base::ChildProcess>(spec);
  auto impl = impl_;
  auto* child = child_.get();
  impl_->reader = std::thread([impl, child] {
    child->pump([&](std::string_view line, bool) {
      std::lock_guard lock(impl->mutex);
      impl->output.append(line);
      impl->output.push_back('\n');
    });
    std::lock_guard lock(impl->mutex);
    impl->drained = true;
    impl->drained_cv.notify_all();
  });
}

Program::~Program() {
  child_->kill_group(9);
  child_->wait();
  if (impl_->reader.joinable()) impl_->reader.join();
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  // Waited in slices, each against the limit stretched by the load now.
  std::optional<int> status;
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    const auto left = qtest::load_stretched(timeout) - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - began);
    status = child_->wait_for(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(1000)));
    if (status || left <= std::chrono::milliseconds(1000)) break;
  }
  // The program's last lines may still sit in the pipe when it is reaped:
  // give the reader the moment it needs to reach the end (a process the
  // program left behind may hold the pipe open, hence the bound).
  if (status) {
    std::unique_lock lock(impl_->mutex);
    impl_->drained_cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->drained; });
  }
  return status;
}

std::string Program::output() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->output;
}

bool Program::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  return qtest::eventually([&] { return output().find(text) != std::string::npos; }, timeout);
}

std::map<std::string, std::string> engine_env(const std::filesystem::path& data_dir,
                                              std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env = {
      {"QUORVANE_DATA_DIR", data_dir.string()},
      {"TESSARINE_MODE", "dev"},
      {"QUORVANE_ENGINE_PORT", ""},
      {"QUORVANE_ENGINE_HOST", ""},
      {"QUORVANE_ENGINE_PARENT_PID", ""},
      // Never the user's own ~/.quorvane: each test brings its own.
      {"QUORVANE_BOOTSTRAP_DB_PATH", (data_dir / "bootstrap.sqlite3").string()},
      // Inside a container the development peers would be looked up under the
      // host's alias, a name lookup that may wait on an absent network.
      {"TESSARINE_CONTAINER_HOST_ALIAS", "127.0.0.1"},
  };
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

}  // namespace e2e
