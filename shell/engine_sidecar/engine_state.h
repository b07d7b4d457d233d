#pragma once
// The engine the shell runs: its constant description, the status record
// behind one mutex, and the application handle the launch, the supervisor
// and the commands share.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_sidecar/child_process.h"
#include "tessarine_paths/result.h"

namespace shell {

struct EngineSpec {
  std::string executable;    // program stem and first word of error texts
  std::string env_prefix;    // <prefix>_PORT, <prefix>_PARENT_PID
  std::string data_dir_env;  // variable carrying the data folder
  std::string endpoint_id;   // "<id>-endpoint.json"
  uint16_t port;
  bool token_enabled;
};

// quorvane-engine on 8765, without a token.
extern const EngineSpec QUORVANE_ENGINE;

enum class EnginePhase { starting, running, stopped };
const char* phase_name(EnginePhase phase);

// How the previous engine ended.
struct LastExit {
  std::string reason;
  std::optional<int32_t> code;
  bool crash_loop = false;
  std::vector<std::string> tail;
};

inline constexpr size_t TAIL_LINES = 40;
inline constexpr uint64_t QUICK_EXIT_MS = 10'000;

struct EngineStatus {
  std::deque<std::string> tail;
  std::optional<LastExit> last_exit;
  uint64_t generation = 0;
  uint64_t started_at_ms = 0;
  uint32_t quick_exits = 0;
  EnginePhase phase = EnginePhase::stopped;
  bool stopping = false;
  std::shared_ptr<EngineChild> child;
};

struct EngineStatusReply {
  EnginePhase status;
  std::optional<LastExit> last_exit;
};

// {"reason","code","crashLoop","tail"} in that order.
nlohmann::ordered_json last_exit_json(const LastExit& exit);
// {"status","lastExit"} in that order.
nlohmann::ordered_json status_reply_json(const EngineStatusReply& reply);

// The exit reason after the program name: "exited with code 1", "was killed
// (out of memory or ended from outside)", ...
std::string exit_reason_text(std::optional<int32_t> code, std::optional<int> signal);

// Milliseconds since 1970 by the system clock; 0 before 1970.
uint64_t now_ms();

// RFC 3339 UTC time with "+00:00" and a fraction of 0, 3, 6 or 9 digits.
std::string rfc3339_utc(int64_t seconds, uint32_t nanos);

// The registered engine: data folder, token, description and status.
class EngineState {
 public:
  EngineState(std::filesystem::path data_dir, std::string token, const EngineSpec& spec = QUORVANE_ENGINE);
  // Ends a child still running and waits for the supervisors.
  ~EngineState();

  const std::filesystem::path data_dir;
  const std::string token;
  const EngineSpec& spec;

  // Runs `fn` on the status under its lock. The sections are noexcept: a
  // failure inside one ends the shell rather than leaving a half-changed
  // status behind.
  template <class Fn>
  auto with_status(Fn&& fn) noexcept {
    std::lock_guard lock(mutex_);
    return fn(status_);
  }

  // Keeps a supervisor thread to join when the state ends.
  void adopt_supervisor(std::thread thread);

 private:
  std::mutex mutex_;
  EngineStatus status_;
  std::mutex threads_mutex_;
  std::vector<std::thread> supervisors_;
};

// What the launch, the supervisor and the commands need of the application:
// its resource folder, the family folder, the clock, event delivery and the
// managed state (engine token and engine state, each registered once).
class ShellApp {
 public:
  ShellApp();
  ~ShellApp();

  std::function<Result<std::filesystem::path>()> resource_dir;
  std::function<std::optional<std::filesystem::path>()> family_dir;
  std::function<uint64_t()> clock_ms;
  // Delivers an event to the web interface; failures are the caller's to ignore.
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;

  // Registers the state unless one is there already; returns the registered one.
  EngineState& manage_engine_state(std::unique_ptr<EngineState> state);
  EngineState* engine_state();
  void manage_engine_token(std::string token);
  std::optional<std::string> engine_token();

 private:
  std::mutex mutex_;
  std::unique_ptr<EngineState> engine_;
  std::optional<std::string> token_;
};

// The folder holding the running program (/proc/self/exe).
Result<std::filesystem::path> executable_dir();

}  // namespace shell
