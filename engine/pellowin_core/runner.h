#pragma once
// Outside commands and the scripts of other interpreter environments, with
// one error type for their failure. The engine itself raises only
// PellowinCommandError; the terminal run with a pause key, the managed
// console command and the streamed script run serve interactive tools.
// Signal-based operations are POSIX only.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace pellowin_core {

// A command that ended with a non-zero exit code (minus the signal number for
// one killed by a signal). Message: "Command failed with exit code <code>: <args>".
class PellowinCommandError : public base::Error {
 public:
  PellowinCommandError(std::vector<std::string> command, int returncode);
  const char* type_name() const noexcept override { return "PellowinCommandError"; }
  const std::vector<std::string>& command() const { return command_; }
  int returncode() const { return returncode_; }

 private:
  std::vector<std::string> command_;
  int returncode_;
};

// A script, its interpreter or its environment wrapper is missing.
Q_ERROR(ScriptSetupError, base::Error);

// Whether a terminal run offers the pause key, which key, how messages name it.
struct PauseControl {
  bool enabled = false;
  char toggle_key = ' ';
  std::string label = "space";
};

// The interpreter of a script run without an environment name.
inline constexpr const char* DEFAULT_SCRIPT_INTERPRETER = "python3";

// Runs to completion in `cwd` (default PROJECT_DIR) with the output on our
// own terminal. Throws PellowinCommandError for a non-zero exit and
// base::ProcessError when the program cannot start.
void run(const std::vector<std::string>& command, const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Like run, with the pause key read from the terminal `terminal_fd`: the
// child runs in its own session, the terminal goes to character-at-a-time
// mode, and the toggle key stops or continues the child's process group.
// Falls back to run when the control is disabled or `terminal_fd` is not a
// terminal. An interrupt of this process is passed on to the child.
void run_with_pause(const std::vector<std::string>& command, const std::optional<std::filesystem::path>& cwd,
                    const PauseControl& pause, int terminal_fd = STDIN_FILENO);

// The command that runs `script` (found in PROJECT_DIR, else in
// PELLOWIN_VOICE_CLONE_DIR or "pellowin" two levels above PROJECT_DIR) in
// environment `env_name`, or with DEFAULT_SCRIPT_INTERPRETER without one.
// Throws ScriptSetupError for a missing script, interpreter or wrapper.
std::vector<std::string> build_script_command(const std::string& script, const std::vector<std::string>& args,
                                              const std::optional<std::string>& env_name);

// build_script_command, then run_with_pause in PROJECT_DIR.
void run_script(const std::string& script, const std::vector<std::string>& args,
                const std::optional<std::string>& env_name, const PauseControl& pause = {});

// Runs the script with unbuffered merged output and hands `on_snapshot` the
// whole text so far ("$ <command>" first) after each line end and at least
// every 0.25 s of output; beyond `limit` characters only the latest are kept
// behind a truncation line. The last snapshot says how the command ended;
// then a non-zero exit throws PellowinCommandError.
void stream_script(const std::string& script, const std::vector<std::string>& args,
                   const std::optional<std::string>& env_name,
                   const std::function<void(const std::string& snapshot)>& on_snapshot, size_t limit = 20000);

// The truncation line of stream_script (with its line feed).
inline constexpr const char* TRUNCATION_LINE = "... output truncated; showing latest lines ...\n";

struct CaptureResult {
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs to completion with both streams captured as they were written. Never
// throws for a non-zero exit.
CaptureResult run_capture(const std::vector<std::string>& command,
                          const std::optional<std::filesystem::path>& cwd = std::nullopt);

// A running child in its own session with merged output; a reader thread
// keeps its last 400 non-empty lines (a line feed or a lone carriage return
// ends a line). Pause, resume and the signals reach the child's whole
// process group and do nothing once it has exited.
class ManagedCommand {
 public:
  ~ManagedCommand();
  ManagedCommand(const ManagedCommand&) = delete;
  ManagedCommand& operator=(const ManagedCommand&) = delete;

  static constexpr size_t kKeptLines = 400;

  const std::vector<std::string>& command() const { return command_; }
  const std::filesystem::path& cwd() const { return cwd_; }
  pid_t pid() const;

  // The last `limit` stored lines.
  std::vector<std::string> snapshot_output(size_t limit = 25) const;
  // Raised by one for every stored line.
  uint64_t output_version() const;

  // The exit status, nullopt while running (poll) or after waiting (wait).
  std::optional<int> poll();
  int wait();

  bool paused() const { return paused_; }
  void pause();                   // SIGSTOP
  void resume();                  // SIGCONT
  void interrupt();               // resume when paused, then SIGINT
  void request_save();            // SIGUSR1
  void request_save_and_stop();   // SIGUSR2

 private:
  friend std::unique_ptr<ManagedCommand> start_command(const std::vector<std::string>&,
                                                       const std::optional<std::filesystem::path>&);
  struct State;
  ManagedCommand(std::vector<std::string> command, std::filesystem::path cwd);
  void signal_if_running(int sig);

  std::vector<std::string> command_;
  std::filesystem::path cwd_;
  std::shared_ptr<State> state_;
  bool paused_ = false;
};

// Starts `command` in `cwd` (default PROJECT_DIR) as a ManagedCommand, with
// PYTHONUNBUFFERED "1" and NUMBA_CACHE_DIR "/tmp/numba_cache" unless set.
// Throws base::ProcessError when it cannot start.
std::unique_ptr<ManagedCommand> start_command(const std::vector<std::string>& command,
                                              const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The speech script's arguments; "--ref-audio" and the reference (through
// project_path) come last, only when given.
std::vector<std::string> build_generate_audio_args(const std::string& text, const std::string& output_path,
                                                   const std::string& model,
                                                   const std::optional<std::string>& ref_audio, double speed,
                                                   int steps, const std::string& device);

// A copy of `env` in which `name` is `path`, ":" and the old value (empty
// when absent, leaving a trailing ":").
std::map<std::string, std::string> append_env_path(std::map<std::string, std::string> env, const std::string& name,
                                                   const std::string& path);

}  // namespace pellowin_core
