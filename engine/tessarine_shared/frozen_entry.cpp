/*
 * Runs an engine process from start-up to exit status. run() settles the environment, opens the
 * log file, resolves port and host, and then serves on the calling thread while two helpers watch
 * from their own threads: one turns signals into Application::stop(), the other calls its exit
 * callback once the parent process is gone. Both helpers are scoped to the serving block and
 * joined by their destructors, so the thread report that follows a normal stop does not count
 * them. The resolved host is shared process-wide behind a mutex.
 */
#include "tessarine_shared/frozen_entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

#include "base/text.h"
#include "base/env.h"
#include "base/log.h"
#include "tessarine_shared/process_alive.h"

namespace tessarine_shared {
namespace {

constexpr size_t kLogMaxBytes = 2'000'000;
constexpr int kLogBackups = 2;

// Guards host_value(), which run() writes and serving_host() may read from another thread.
std::mutex& host_mutex() {
  static std::mutex m;
  return m;
}
std::string& host_value() {
  static std::string h = "127.0.0.1";
  return h;
}

// SIGINT and SIGTERM stop the server gracefully (its shutdown hook runs);
// a second one ends the process at once, for a shutdown that hangs. The
// signals are blocked before any other thread starts, so only the watcher
// receives them. It is joined when serving ends: a signal sent to it alone
// wakes it to return.
class SignalWatcher {
 public:
  // A new thread inherits its creator's signal mask, so the block has to come before the watcher
  // starts. Threads the caller starts later inherit it too, which leaves sigwait as the receiver.
  explicit SignalWatcher(Application& app) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, &app] { watch(app); });
  }
  // done_ is set before the wake-up signal because the watcher tests it after either sigwait. In
  // the other order this SIGTERM could pass for a real request to stop or, as the second signal,
  // end the process with status 1.
  ~SignalWatcher() {
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void watch(Application& app) {
    pthread_setname_np(pthread_self(), "stop-on-signal");
    int sig = 0;
    if (sigwait(&set_, &sig) != 0 || done_) return;
    app.stop();
    if (sigwait(&set_, &sig) == 0 && !done_) std::_Exit(1);
  }

  sigset_t set_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The threads of this process besides the calling one, as "name (id)".
std::vector<std::string> other_threads() {
  std::vector<std::string> out;
  // The entries of /proc/self/task are kernel thread ids, which gettid() returns and
  // pthread_self() does not.
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string id = task.path().filename().string();
    if (id == self) continue;
    std::string name = base::trim(base::read_text(task.path() / "comm").value_or("?"));
    out.push_back(name + " (" + id + ")");
  }
  return out;
}

// Logs whether serving left a thread running: every thread the engine starts
// has an owner that joins it on stop.
void report_threads_left(spdlog::logger& logger) {
  const auto left = other_threads();
  if (left.empty()) {
    logger.info("Stopped with every thread joined");
    return;
  }
  std::string names;
  for (const auto& name : left) names += (names.empty() ? "" : ", ") + name;
  logger.warn("{} thread(s) still running at exit: {}", left.size(), names);
}

}  // namespace

EnvLookup process_env() { return base::env::process(); }

unsigned long long resolve_port(const std::vector<std::string>& argv, const EnvLookup& env,
                                unsigned long long default_port, const std::string& var) {
  // Digits beyond any port saturate, so the runner refuses them rather than
  // wrapping into a valid-looking number.
  if (argv.size() > 1) {
    // An argument that is no number falls through to the variable; one such as 70000 is returned
    // as it stands and refused by run().
    if (auto p = base::env::parse_digits(argv[1])) return *p;
  }
  if (auto p = base::env::digits(env, var)) return *p;
  return default_port;
}

std::string resolve_host(const EnvLookup& env, const std::string& var) {
  return base::env::non_blank(env, var).value_or("127.0.0.1");
}

std::string serving_host() {
  std::lock_guard lock(host_mutex());
  return host_value();
}

void prepare_env() { base::env::settle_installed_mode(); }

bool watch_parent_once(std::optional<long long> parent_pid, const std::function<bool(long long)>& alive,
                       const std::function<void()>& on_exit) {
  if (!parent_pid) return false;
  if (alive(*parent_pid)) return false;
  on_exit();
  return true;
}

// The thread starts in the initializer list and uses mutex_, wake_ and stopping_ at once, so
// thread_ must stay the last member declared.
ParentWatchdog::ParentWatchdog(long long parent_pid, std::chrono::milliseconds interval,
                               std::function<bool(long long)> alive, std::function<void()> on_exit)
    : thread_([this, parent_pid, interval, alive = std::move(alive), on_exit = std::move(on_exit)] {
        pthread_setname_np(pthread_self(), "parent-watchdog");
        std::unique_lock lock(mutex_);
        while (!stopping_) {
          // The test runs without the lock, so a slow alive() does not keep the destructor from
          // setting stopping_. The wait checks stopping_ under the lock before sleeping, so a stop
          // requested during the test is noticed without waiting out the interval.
          lock.unlock();
          if (watch_parent_once(parent_pid, alive, on_exit)) return;
          lock.lock();
          wake_.wait_for(lock, interval, [this] { return stopping_; });
        }
      }) {}

// Joins the thread, so neither callback may destroy the watchdog: the thread would be joining
// itself.
ParentWatchdog::~ParentWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::unique_ptr<ParentWatchdog> start_parent_watchdog(const EnvLookup& env, const std::string& var, double interval_s,
                                                      std::function<bool(long long)> alive,
                                                      std::function<void()> on_exit) {
  auto digits = base::env::digits(env, var);
  // A larger value would turn negative in the cast below and could name no process.
  if (!digits || *digits > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return nullptr;
  const long long pid = static_cast<long long>(*digits);
  if (!alive) alive = [](long long p) { return pid_alive(p); };
  // _Exit ends the process from the watchdog thread without running destructors or exit handlers,
  // so it cannot hang on threads that are still serving.
  if (!on_exit) on_exit = [] { std::_Exit(0); };
  // Fractions of a millisecond are cut off: 2.0 gives 2000 ms, 0.25 gives 250 ms.
  auto interval = std::chrono::milliseconds(static_cast<long long>(interval_s * 1000));
  return std::make_unique<ParentWatchdog>(pid, interval, std::move(alive), std::move(on_exit));
}

std::optional<std::filesystem::path> configure_file_logging(const std::optional<std::string>& log_dir,
                                                            const std::string& log_name) {
  if (!log_dir || base::trim(*log_dir).empty()) return std::nullopt;
  std::filesystem::path dir(*log_dir);
  std::filesystem::path file = dir / (log_name + ".log");
  try {
    std::filesystem::create_directories(dir);
    base::log::add_root_sink(base::log::make_rotating_file_sink(file, kLogMaxBytes, kLogBackups));
  } catch (const std::exception& e) {
    // A log file that cannot be opened is reported on standard error and does not stop the engine:
    // run() ignores the returned path.
    std::fprintf(stderr, "[log] no log file at %s: %s\n", file.c_str(), e.what());
    return std::nullopt;
  }
  // spdlog levels grow with severity, so a root at warn comes down to info while one at debug
  // stays there.
  if (base::log::root_level() > spdlog::level::info) base::log::set_root_level(spdlog::level::info);
  return file;
}

// The prefix names everything: with "DEMO" the variables are DEMO_PORT, DEMO_HOST and
// DEMO_PARENT_PID, and the log is demo.log unless log_name is given and not empty.
int run(Application& app, const RunOptions& options) {
  prepare_env();
  std::string name = options.log_name.value_or("");
  if (name.empty()) {
    name = options.env_prefix;
    name = base::ascii_lower(std::move(name));
  }
  configure_file_logging(options.log_dir, name);
  auto env = process_env();
  unsigned long long port = resolve_port(options.argv, env, options.default_port, options.env_prefix + "_PORT");
  std::string host = resolve_host(env, options.env_prefix + "_HOST");
  if (port > 65535) {
    // The server library would silently truncate it to another port.
    std::fprintf(stderr, "error: port %llu is out of range (0-65535)\n", port);
    return 1;
  }
  {
    // Published before serving starts, so a request handler that asks serving_host() gets the
    // resolved host.
    std::lock_guard lock(host_mutex());
    host_value() = host;
  }
  auto logger = base::log::get("tessarine_shared.frozen_entry");
  {
    // Built before the watchdog and the server's threads so that they inherit the blocked signals.
    // Destruction runs in reverse, so a second signal can still end the process while the watchdog
    // is being joined.
    SignalWatcher stop_on_signals(app);
    auto watchdog = start_parent_watchdog(env, options.env_prefix + "_PARENT_PID");
    try {
      app.serve(host, static_cast<int>(port));
    } catch (const std::exception& e) {
      // Returning from here still joins both helpers but skips the report of threads left.
      logger->error("server stopped: {}", base::log::describe(e));
      return 1;
    }
  }
  report_threads_left(*logger);
  return 0;
}

}  // namespace tessarine_shared
