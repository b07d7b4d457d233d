/*
 * Runs outside programs in the foreground, with a pause key, as a streamed or captured run, or in
 * the background behind a handle. A script name first goes through build_script_command, which
 * settles file, interpreter and wrapper before anything starts. Most functions then fill a
 * base::ProcessSpec, start a base::ChildProcess, drain its output if captured and wait for the
 * exit code. Runs that report failure by exception turn a non-zero code into PellowinCommandError.
 * Pause and interrupt signals go to the child's process group, so these children lead a session of
 * their own.
 */
#include "pellowin_core/runner.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/json_text.h"
#include "base/process.h"
#include "pellowin_core/paths.h"

namespace pellowin_core {
namespace fs = std::filesystem;

namespace {

// For messages and display: arguments are not quoted, so one holding spaces can't be told from
// two.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

fs::path folder_or_project(const std::optional<fs::path>& cwd) { return cwd ? *cwd : PROJECT_DIR(); }

std::map<std::string, std::string> child_env(bool numba) {
  std::map<std::string, std::string> env = {{"PYTHONUNBUFFERED", "1"}};
  if (numba && !base::env::get("NUMBA_CACHE_DIR")) env["NUMBA_CACHE_DIR"] = "/tmp/numba_cache";
  return env;
}

// The flush makes the line appear at once even when stdout is buffered, in step with the child
// writing to the same terminal.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Set by the interrupt handler while run_with_pause waits.
volatile sig_atomic_t interrupted = 0;
// A handler may not lock a mutex, so it just sets the flag; the wait loop of run_with_pause
// forwards the interrupt.
void on_interrupt(int) { interrupted = 1; }

// The error_code overload makes a failed lookup, such as a forbidden folder, count as missing
// instead of throwing.
bool runner_path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// The base is initialised before the members, so join reads `command` before it is moved into
// command_.
PellowinCommandError::PellowinCommandError(std::vector<std::string> command, int returncode)
    : base::Error("Command failed with exit code " + std::to_string(returncode) + ": " + join(command)),
      command_(std::move(command)),
      returncode_(returncode) {}

void run(const std::vector<std::string>& command, const std::optional<fs::path>& cwd) {
  base::ProcessSpec spec{.argv = command, .cwd = folder_or_project(cwd), .capture = false, .new_group = false};
  base::ChildProcess child(spec);
  if (int code = child.wait(); code != 0) throw PellowinCommandError(command, code);
}

void run_with_pause(const std::vector<std::string>& command, const std::optional<fs::path>& cwd,
                    const PauseControl& pause, int terminal_fd) {
  termios saved{};
  // The order matters: tcgetattr fills `saved`, which is needed to put the terminal back, so
  // failure there also means a plain run.
  if (!pause.enabled || !::isatty(terminal_fd) || ::tcgetattr(terminal_fd, &saved) != 0) return run(command, cwd);

  base::ProcessSpec spec{.argv = command, .env = child_env(false), .cwd = folder_or_project(cwd), .capture = false};
  spec.new_session = true;
  base::ChildProcess child(spec);
  // A session leader's pid is also its group id, so kill with -group reaches the child and the
  // helpers it started in that group.
  const pid_t group = child.pid();
  say("[pause control active: press " + pause.label + " to pause/resume live training]\n");

  termios keys = saved;
  // Without ICANON a key arrives before Enter is pressed, and without ECHO it isn't printed. ISIG
  // stays untouched, so Ctrl-C still raises SIGINT here.
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  ::tcsetattr(terminal_fd, TCSAFLUSH, &keys);

  std::mutex signal_mutex;  // the child's state and the signals sent to it
  // Read and written under signal_mutex; once it is set the key thread sends no more signals.
  bool exited = false;
  std::atomic<bool> paused{false};
  std::atomic<bool> stop{false};
  std::thread key_thread([&] {
    while (!stop) {
      {
        std::lock_guard lock(signal_mutex);
        if (exited) return;
      }
      pollfd pfd{terminal_fd, POLLIN, 0};
      // The 200 ms limit lets the loop look at `stop` again without a key press, which bounds how
      // long the final join can take.
      if (::poll(&pfd, 1, 200) <= 0 || !(pfd.revents & POLLIN)) continue;
      char c = 0;
      // Other keys are consumed and dropped.
      if (::read(terminal_fd, &c, 1) != 1 || c != pause.toggle_key) continue;
      // The child may have ended during the poll, so `exited` is tested again, and the lock stays
      // held through the signal and the flip of `paused`.
      std::lock_guard lock(signal_mutex);
      if (exited) return;
      ::kill(-group, paused ? SIGCONT : SIGSTOP);
      paused = !paused;
      say(std::string("\n[trainer ") + (paused ? "paused" : "resumed") + "; press " + pause.label + " to toggle]\n");
    }
  });

  struct sigaction handler {}, previous{};
  handler.sa_handler = on_interrupt;
  sigemptyset(&handler.sa_mask);
  // Cleared before the handler is installed, or an interrupt left from an earlier run would be
  // sent to this child.
  interrupted = 0;
  ::sigaction(SIGINT, &handler, &previous);
  std::optional<int> code;
  while (!code) {
    code = child.wait_for(std::chrono::milliseconds(50));
    if (!code && interrupted) {
      std::lock_guard lock(signal_mutex);
      // A stopped process can't act on SIGINT until it is continued, so a paused group is woken
      // first.
      if (paused) ::kill(-group, SIGCONT);
      ::kill(-group, SIGINT);
      // Waiting goes on, since the child may take time to finish or ignore the signal; a later
      // Ctrl-C is forwarded again.
      interrupted = 0;
    }
  }
  {
    std::lock_guard lock(signal_mutex);
    exited = true;
  }
  ::sigaction(SIGINT, &previous, nullptr);
  stop = true;
  // The thread reads from the terminal, so it must be gone before the saved mode returns. The
  // throw comes last, after handler and terminal are restored.
  key_thread.join();
  ::tcsetattr(terminal_fd, TCSADRAIN, &saved);
  if (*code != 0) throw PellowinCommandError(command, *code);
}

std::vector<std::string> build_script_command(const std::string& script, const std::vector<std::string>& args,
                                              const std::optional<std::string>& env_name) {
  fs::path script_path = PROJECT_DIR() / script;
  if (!runner_path_exists(script_path)) {
    auto clone_dir = base::env::get("PELLOWIN_VOICE_CLONE_DIR");
    // For a PROJECT_DIR of /opt/a/b the fallback folder is /opt/pellowin.
    fs::path folder = clone_dir ? fs::path(*clone_dir) : PROJECT_DIR().parent_path().parent_path() / "pellowin";
    script_path = folder / script;
    if (!runner_path_exists(script_path)) throw ScriptSetupError("Script not found: " + script_path.string());
  }
  std::vector<std::string> command;
  if (env_name) {
    auto python = env_python(*env_name);
    if (!python) throw ScriptSetupError("Python for conda env '" + *env_name + "' was not found. Run setup first.");
    // With this variable set the interpreter is called directly; otherwise the wrapper activates
    // the environment and receives interpreter and script as its arguments.
    if (auto voice = base::env::get("PELLOWIN_VOICE_PYTHON"); voice && !voice->empty()) {
      command = {python->string(), script_path.string()};
    } else {
      fs::path wrapper = wrapper_for_env(*env_name);
      if (!runner_path_exists(wrapper)) throw ScriptSetupError("Environment wrapper not found: " + wrapper.string());
      command = {"bash", wrapper.string(), python->string(), script_path.string()};
    }
  } else {
    command = {DEFAULT_SCRIPT_INTERPRETER, script_path.string()};
  }
  // Appended as separate entries, so spaces in an argument need no quoting here.
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

void run_script(const std::string& script, const std::vector<std::string>& args,
                const std::optional<std::string>& env_name, const PauseControl& pause) {
  run_with_pause(build_script_command(script, args, env_name), PROJECT_DIR(), pause);
}

void stream_script(const std::string& script, const std::vector<std::string>& args,
                   const std::optional<std::string>& env_name,
                   const std::function<void(const std::string& snapshot)>& on_snapshot, size_t limit) {
  auto command = build_script_command(script, args, env_name);
  base::ProcessSpec spec{.argv = command, .env = child_env(true), .cwd = PROJECT_DIR()};
  base::ChildProcess child(spec);

  std::string buffer = "$ " + join(command) + "\n\n";
  on_snapshot(buffer);
  auto last_yield = std::chrono::steady_clock::now();
  child.pump_raw([&](std::string_view chunk, bool) {
    for (char c : chunk) {
      buffer.push_back(c);
      // Once over the limit this runs for every further character. With limit 20000 the cut buffer
      // holds 20047, the truncation line being 47 long; the next character makes 20048, and
      // dropping the first 48 removes the old line and one old character, so the line never piles
      // up.
      if (buffer.size() > limit) buffer = TRUNCATION_LINE + buffer.substr(buffer.size() - limit);
      auto now = std::chrono::steady_clock::now();
      // A carriage return counts too, so progress bars that redraw one line are shown. The clock
      // is read only when a character arrives; a silent child causes no snapshot.
      if (c == '\n' || c == '\r' || now - last_yield >= std::chrono::milliseconds(250)) {
        on_snapshot(buffer);
        last_yield = now;
      }
    }
  });
  int code = child.wait();
  // Added without another cut, so the last snapshot may exceed `limit`.
  buffer += code == 0 ? "\n\nCommand finished successfully.\n"
                      : "\n\nCommand failed with exit code " + std::to_string(code) + ".\n";
  on_snapshot(buffer);
  if (code != 0) throw PellowinCommandError(command, code);
}

CaptureResult run_capture(const std::vector<std::string>& command, const std::optional<fs::path>& cwd) {
  base::ProcessSpec spec{.argv = command, .cwd = folder_or_project(cwd), .merge_stderr = false, .new_group = false};
  base::ChildProcess child(spec);
  CaptureResult result;
  // Output is drained before waiting; a child blocked on a full pipe would otherwise never exit.
  child.pump_raw([&](std::string_view chunk, bool is_err) {
    (is_err ? result.stderr_text : result.stdout_text).append(chunk);
  });
  result.returncode = child.wait();
  return result;
}

// Shared by the ManagedCommand and its reader thread, whichever lasts longer.
struct ManagedCommand::State {
  explicit State(const base::ProcessSpec& spec) : child(spec) {}
  base::ChildProcess child;
  mutable std::mutex mutex;  // lines and version
  std::deque<std::string> lines;
  // Keeps rising when old lines are dropped, so a change shows even while the line count stands at
  // its maximum.
  uint64_t version = 0;
};

ManagedCommand::ManagedCommand(std::vector<std::string> command, fs::path cwd)
    : command_(std::move(command)), cwd_(std::move(cwd)) {}

// The reader thread keeps the state (and so the child's handle) until the
// output ends; the child outlives this object.
ManagedCommand::~ManagedCommand() = default;

pid_t ManagedCommand::pid() const { return state_->child.pid(); }

std::vector<std::string> ManagedCommand::snapshot_output(size_t limit) const {
  std::lock_guard lock(state_->mutex);
  // Asking for 25 when 10 are stored gives those 10, oldest first.
  size_t n = std::min(limit, state_->lines.size());
  return {state_->lines.end() - static_cast<std::ptrdiff_t>(n), state_->lines.end()};
}

uint64_t ManagedCommand::output_version() const {
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

std::optional<int> ManagedCommand::poll() { return state_->child.try_wait(); }

int ManagedCommand::wait() { return state_->child.wait(); }

void ManagedCommand::signal_if_running(int sig) {
  if (!poll()) state_->child.kill_group(sig);
}

void ManagedCommand::pause() {
  if (poll() || paused_) return;
  state_->child.kill_group(SIGSTOP);
  paused_ = true;
}

void ManagedCommand::resume() {
  if (poll() || !paused_) return;
  state_->child.kill_group(SIGCONT);
  paused_ = false;
}

// Resuming comes first because a stopped group would leave SIGINT pending.
void ManagedCommand::interrupt() {
  if (poll()) return;
  resume();
  state_->child.kill_group(SIGINT);
}

// The child must handle SIGUSR1 and SIGUSR2, whose default action ends a process. A paused child
// sees them after it resumes.
void ManagedCommand::request_save() { signal_if_running(SIGUSR1); }

void ManagedCommand::request_save_and_stop() { signal_if_running(SIGUSR2); }

std::unique_ptr<ManagedCommand> start_command(const std::vector<std::string>& command,
                                              const std::optional<fs::path>& cwd) {
  // The constructor is private, so make_unique can't reach it; this friend function also fills
  // state_, which the other methods rely on.
  std::unique_ptr<ManagedCommand> managed(new ManagedCommand(command, folder_or_project(cwd)));
  base::ProcessSpec spec{.argv = command, .env = child_env(true), .cwd = managed->cwd_};
  spec.new_session = true;
  spec.cr_ends_line = true;
  managed->state_ = std::make_shared<ManagedCommand::State>(spec);
  // The thread holds its own shared_ptr, so the state stays valid if the ManagedCommand is
  // destroyed first.
  std::thread([state = managed->state_] {
    state->child.pump([&](std::string_view line, bool) {
      // Empty lines are neither stored nor counted in the version.
      if (line.empty()) return;
      std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
      if (state->lines.size() > ManagedCommand::kKeptLines) state->lines.pop_front();
      ++state->version;
    });
  }).detach();
  return managed;
}

std::vector<std::string> build_generate_audio_args(const std::string& text, const std::string& output_path,
                                                   const std::string& model,
                                                   const std::optional<std::string>& ref_audio, double speed,
                                                   int steps, const std::string& device) {
  std::vector<std::string> args = {text,    "--output",   output_path,           "--model",  model,
                                   "--speed", base::float_repr(speed), "--nfe-steps", std::to_string(steps),
                                   "--device", device};
  if (ref_audio) args.insert(args.end(), {"--ref-audio", project_path(*ref_audio).string()});
  return args;
}

// Despite the name the new path goes in front, so it is searched first.
std::map<std::string, std::string> append_env_path(std::map<std::string, std::string> env, const std::string& name,
                                                   const std::string& path) {
  auto it = env.find(name);
  std::string old = it == env.end() ? "" : it->second;
  env[name] = path + ":" + old;
  return env;
}

}  // namespace pellowin_core
