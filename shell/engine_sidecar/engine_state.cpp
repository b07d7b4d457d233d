/*
 * Holds the engine's status behind one lock and turns it into the texts and JSON the rest of the
 * shell uses. ShellApp keeps at most one EngineState, which launches and commands reach through
 * engine_state(); the status itself is reached through with_status. Supervisor threads are handed
 * to the state, and its destructor kills the child before it joins them, since a supervisor runs
 * until its child is reaped.
 */
#include "engine_sidecar/engine_state.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "tessarine_paths/family_dir.h"

namespace shell {
namespace fs = std::filesystem;

const EngineSpec QUORVANE_ENGINE{"quorvane-engine", "QUORVANE_ENGINE", "QUORVANE_DATA_DIR", "quorvane", 8765, false};

const char* phase_name(EnginePhase phase) {
  switch (phase) {
    case EnginePhase::starting:
      return "starting";
    case EnginePhase::running:
      return "running";
    case EnginePhase::stopped:
      break;
  }
  return "stopped";
}

nlohmann::ordered_json last_exit_json(const LastExit& exit) {
  nlohmann::ordered_json j;
  j["reason"] = exit.reason;
  // An end without an exit code is written as null, so the key is there either way.
  j["code"] = exit.code ? nlohmann::ordered_json(*exit.code) : nlohmann::ordered_json(nullptr);
  j["crashLoop"] = exit.crash_loop;
  j["tail"] = exit.tail;
  return j;
}

nlohmann::ordered_json status_reply_json(const EngineStatusReply& reply) {
  nlohmann::ordered_json j;
  j["status"] = phase_name(reply.status);
  j["lastExit"] = reply.last_exit ? last_exit_json(*reply.last_exit) : nlohmann::ordered_json(nullptr);
  return j;
}

// The first matching row wins, so the code is looked at before the signal: code 0 with signal 9
// still reads "exited normally". 137 is 128 + 9, the shell convention for a SIGKILL, and shares
// its text with the signal.
std::string exit_reason_text(std::optional<int32_t> code, std::optional<int> signal) {
  // The three Windows status codes cannot occur here but keep their rows.
  if (code == -1073741819) return "crashed (access violation)";
  if (code == -1073741510) return "was interrupted (Ctrl+C)";
  if (code == -1073740791) return "crashed (stack buffer overrun)";
  if (code == 0) return "exited normally";
  if (code == 137 || signal == 9) return "was killed (out of memory or ended from outside)";
  if (signal) return "stopped on signal " + std::to_string(*signal);
  if (code) return "exited with code " + std::to_string(*code);
  return "stopped";
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string rfc3339_utc(int64_t seconds, uint32_t nanos) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char base[64];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  // The shortest exact form is chosen: 120'000'000 gives .120, 120'500'000 gives .120500 and
  // 120'500'100 gives .120500100.
  char frac[16] = "";
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    std::snprintf(frac, sizeof frac, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    std::snprintf(frac, sizeof frac, ".%06u", nanos / 1'000);
  } else {
    std::snprintf(frac, sizeof frac, ".%09u", nanos);
  }
  return out + frac + "+00:00";
}

EngineState::EngineState(fs::path dir, std::string tok, const EngineSpec& s)
    : data_dir(std::move(dir)), token(std::move(tok)), spec(s) {}

EngineState::~EngineState() {
  auto child = with_status([](EngineStatus& st) {
    st.stopping = true;
    return std::move(st.child);
  });
  if (child) kill_process_tree(*child);
  // The threads are moved out first so that the joins run without holding the lock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(supervisors_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void EngineState::adopt_supervisor(std::thread thread) {
  std::lock_guard lock(threads_mutex_);
  supervisors_.push_back(std::move(thread));
}

ShellApp::ShellApp()
    : resource_dir(executable_dir),
      family_dir([] { return shell::family_dir(); }),
      clock_ms(now_ms),
      emit([](const std::string&, const nlohmann::ordered_json&) {}) {}

// engine_ is declared after the callbacks and so destroyed before them: its supervisors are joined
// while family_dir, clock_ms and emit still exist.
ShellApp::~ShellApp() = default;

EngineState& ShellApp::manage_engine_state(std::unique_ptr<EngineState> state) {
  std::lock_guard lock(mutex_);
  // The first state stays, so references handed out earlier remain good; a later one is destroyed
  // with the parameter.
  if (!engine_) engine_ = std::move(state);
  return *engine_;
}

EngineState* ShellApp::engine_state() {
  std::lock_guard lock(mutex_);
  return engine_.get();
}

void ShellApp::manage_engine_token(std::string token) {
  std::lock_guard lock(mutex_);
  if (!token_) token_ = std::move(token);
}

std::optional<std::string> ShellApp::engine_token() {
  std::lock_guard lock(mutex_);
  return token_;
}

Result<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Result<fs::path>::fail(ec.message());
  return Result<fs::path>::ok(exe.parent_path());
}

}  // namespace shell
