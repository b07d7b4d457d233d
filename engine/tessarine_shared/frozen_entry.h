#pragma once
// The family's server runner: port and host from the arguments and the
// environment, the installed-mode default, the parent watchdog and the
// rotating log file, then serving.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "tessarine_shared/application.h"

namespace tessarine_shared {

// Read access to an environment (the process's, or a test's table): the
// environment seam's own type.
using EnvLookup = base::env::Lookup;
// base::env::process().
EnvLookup process_env();

// The first argument after the program name when it is a non-empty run of
// digits; else the variable `var`, trimmed, when it is one; else `default_port`.
// No range test here: the runner refuses what no socket can take.
unsigned long long resolve_port(const std::vector<std::string>& argv, const EnvLookup& env,
                                unsigned long long default_port, const std::string& var);

// The variable `var`, trimmed, when non-empty; else "127.0.0.1".
std::string resolve_host(const EnvLookup& env, const std::string& var);

// The host the running server resolved at start ("127.0.0.1" before).
std::string serving_host();

// Settles the installed mode at start-up: base::env::settle_installed_mode.
void prepare_env();

// One watchdog test: true, after calling `on_exit`, when `parent_pid` is set
// and `alive` says it is gone; false otherwise.
bool watch_parent_once(std::optional<long long> parent_pid, const std::function<bool(long long)>& alive,
                       const std::function<void()>& on_exit);

// The "parent-watchdog" thread: it tests at once and then at each interval
// until the parent is gone (on_exit called) or the watchdog is destroyed,
// which stops and joins it.
class ParentWatchdog {
 public:
  ParentWatchdog(long long parent_pid, std::chrono::milliseconds interval, std::function<bool(long long)> alive,
                 std::function<void()> on_exit);
  ~ParentWatchdog();
  ParentWatchdog(const ParentWatchdog&) = delete;
  ParentWatchdog& operator=(const ParentWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Starts the watchdog when the variable holds a process id (digits only);
// nullptr when it does not. The thread tests every `interval_s` seconds.
std::unique_ptr<ParentWatchdog> start_parent_watchdog(const EnvLookup& env, const std::string& var,
                                                      double interval_s = 2.0,
                                                      std::function<bool(long long)> alive = {},
                                                      std::function<void()> on_exit = {});

// Opens "<log_dir>/<log_name>.log" (2,000,000 bytes, 2 backups) on the root
// logger and lowers the root level to INFO when stricter. Returns the path,
// or nullopt when `log_dir` is absent or blank or the file cannot be opened.
std::optional<std::filesystem::path> configure_file_logging(const std::optional<std::string>& log_dir,
                                                            const std::string& log_name);

struct RunOptions {
  unsigned long long default_port = 8765;
  std::string env_prefix;
  std::vector<std::string> argv;
  std::optional<std::string> log_dir;
  std::optional<std::string> log_name;  // default: the prefix in lower case
};

// Serves `app` as the family runner does. Returns the process exit status:
// 0 after a graceful stop, 1 when the address is unusable (a port above
// 65535 is refused with one line on standard error) or the start fails.
int run(Application& app, const RunOptions& options);

}  // namespace tessarine_shared
