#pragma once
// Helpers for the shell's tests: a scripted fake engine in a resource folder
// of its own, the driver program spoken to line by line, and /proc readers.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support.h"  // e2e helpers: TempDir, free_port, bin
#include "support/build_paths.h"  // Q_TEST_DIR: the test programs

namespace shell_test {

using namespace std::chrono_literals;

// A resource folder whose sidecars/quorvane-engine is the fake engine.
class FakeEngine {
 public:
  FakeEngine();
  const std::filesystem::path& resource_dir() const { return dir_.path(); }
  std::filesystem::path program() const { return dir_.path() / "sidecars" / "quorvane-engine"; }
  void script(const nlohmann::json& script);
  // The log of the latest start (argv, env, pid, grandchild); waits for it.
  nlohmann::json log(std::chrono::milliseconds timeout = 5s);
  void forget_log();

 private:
  e2e::TempDir dir_;
};

// The driver program, started through shell-netns-exec with `env` added.
class Driver {
 public:
  explicit Driver(std::map<std::string, std::string> env, bool own_network = true);
  ~Driver();
  pid_t pid() const { return child_->pid(); }
  // Sends one request line and waits for the answer with its id.
  nlohmann::json request(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                         std::chrono::milliseconds timeout = 30s);
  void send_raw(const std::string& line);
  // The next stdout line that is not an answer to a request sent by request().
  std::optional<nlohmann::json> next_line(std::chrono::milliseconds timeout);
  std::optional<nlohmann::json> wait_event(const std::string& name, std::chrono::milliseconds timeout);
  std::string stderr_text();
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds timeout);
  void close_input();
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<base::ChildProcess> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> lines_;
  std::string stderr_;
  int next_id_ = 1;
};

nlohmann::json read_json_file(const std::filesystem::path& path);
bool process_alive(pid_t pid);
std::vector<pid_t> children_of(pid_t pid);
std::vector<std::string> proc_cmdline(pid_t pid);
std::map<std::string, std::string> proc_environ(pid_t pid);
// Polls `fn` until it is true or `timeout`, stretched by the machine's load,
// passes.
bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds timeout = 10s);

// A loopback HTTP server on a free port answering GET /health with `status`
// and `body` (or never answering when `stall`).
class HealthServer {
 public:
  HealthServer(int status, std::string body, bool stall = false);
  ~HealthServer();
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `argv` under `env`; its standard output without trailing newlines,
// or "" when it fails.
std::string run_text(std::vector<std::string> argv, const std::map<std::string, std::string>& env);
// Runs `argv` with `input` on its standard input; its exit status.
std::optional<int> run_with_input(std::vector<std::string> argv, std::map<std::string, std::string> env,
                                  const std::string& input);
// Unlocks a gnome-keyring under `env` (which names its session bus in
// DBUS_SESSION_BUS_ADDRESS) and waits until it owns the Secret Service name;
// whether both happened. The daemon's launcher returns before the daemon has
// joined the bus, and a request sent in that gap makes the bus start a second,
// locked keyring of its own.
bool unlock_keyring(const std::map<std::string, std::string>& env);
// The text of every file under `dir` ending in `extension`, one after another.
std::string files_text(const std::filesystem::path& dir, const std::string& extension);

// A private X server and session bus under a temporary home, and the
// environment the window program runs in there. Throws when either does not
// start. Ends the bus, then the X server, and waits for both.
class Desktop {
 public:
  Desktop();
  ~Desktop();
  const std::filesystem::path& home() const { return home_.path(); }
  std::map<std::string, std::string>& env() { return env_; }
  // The id of the visible window named "Quorvane", or "".
  std::string visible_window() const;
  // Unlocks a keyring on the bus and stores {"accessToken": `token`} as the
  // shared sign-in; whether both steps succeeded.
  bool store_shared_sign_in(const std::string& token);
  // `program` in a network of its own beside the auth stand-in on its
  // 127.0.0.1:18081 (QUORVANE_AUTH_SERVER points there), which knows `token`
  // as window@example.com; the stand-in's output goes to home()/standin.log.
  std::unique_ptr<base::ChildProcess> launch_beside_auth(const std::string& program, const std::string& token);

 private:
  e2e::TempDir home_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<base::ChildProcess> xvfb_, dbus_;
};

}  // namespace shell_test
