#pragma once
// Child processes: argv only (never a shell), posix_spawn, optional new process
// group, captured output read line by line, time-outs and group kills.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace base {

Q_ERROR(ProcessError, Error);

struct ProcessSpec {
  std::vector<std::string> argv;                // argv[0] is looked up on PATH when it has no "/"
  std::map<std::string, std::string> env;       // added to the current environment (and its overlay)
  std::optional<std::filesystem::path> cwd;
  bool merge_stderr = true;                     // stderr into the stdout pipe
  bool capture = true;                          // false: the child inherits our stdout and stderr
  bool new_group = true;                        // the child leads a new process group
  bool stdin_pipe = false;                      // true: write_stdin()/close_stdin(); else /dev/null
  bool new_session = false;                     // the child leads a new session, detached from our terminal
  bool cr_ends_line = false;                    // a lone "\r" ends a line too (progress output)
  bool end_on_stop = false;                     // run_process: end_waited_processes may end it
  // Set: a time-out ends the child's whole process tree (end_tree with this
  // grace) instead of killing its group, for programs that start helpers of
  // their own in groups or sessions of their own (a browser).
  std::optional<std::chrono::milliseconds> end_tree_grace;
  // Set: an open descriptor of ours (above 2) that the child receives as its
  // descriptor 3, the one it keeps beside its standard streams: a folder
  // handed over so that the child writes where its parent checked.
  std::optional<int> handed_fd;
};

// One output line without its newline; `is_stderr` only when not merged.
using LineCallback = std::function<void(std::string_view line, bool is_stderr)>;
// Output bytes exactly as they arrive; `is_stderr` only when not merged.
using ChunkCallback = std::function<void(std::string_view chunk, bool is_stderr)>;

class ChildProcess {
 public:
  // Starts the child. Throws ProcessError when it cannot be started.
  explicit ChildProcess(const ProcessSpec& spec);
  // Kills the child's group and reaps it when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads output, calling `on_line` per line, until both pipes close (true)
  // or `deadline` passes (false). A last line without newline is delivered.
  bool pump(const LineCallback& on_line,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Like pump, but hands over the raw bytes as they arrive, unsplit.
  bool pump_raw(const ChunkCallback& on_chunk,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  void write_stdin(std::string_view data);
  void close_stdin();

  // Exit status once the child has ended: the exit code, or minus the signal
  // number for a killed child. try_wait never blocks.
  std::optional<int> try_wait();
  int wait();
  // Waits up to `timeout`; nullopt when the child still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

  // Sends `sig` to the child's process group (or the child alone without one).
  void kill_group(int sig = 9);

  // Kills the session or group the child leads, as kill_session does;
  // nothing once the child has been reaped, since its id may then be
  // another's.
  void kill_session(bool until_gone = true);

  // Ends the child and every process descended from it, as end_process_tree
  // does, and reaps the child.
  void end_tree(std::chrono::milliseconds grace);

 private:
  bool pump_chunks(const ChunkCallback& on_chunk, const std::function<void(bool is_stderr)>& on_end,
                   std::optional<std::chrono::steady_clock::time_point> deadline);

  pid_t pid_ = -1;
  bool group_ = false;
  bool cr_ends_line_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::optional<int> status_;
  std::string out_buf_, err_buf_;
};

struct ProcessResult {
  int exit_code = -1;
  bool timed_out = false;
  std::string output;  // stdout (with stderr when merged), byte for byte
  std::string error;   // stderr when not merged, byte for byte
};

// Runs to completion. On time-out the whole group is killed and `timed_out`
// set. Throws ProcessError when the program cannot be started.
ProcessResult run_process(const ProcessSpec& spec,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                          const LineCallback& on_line = {});

// Ends the process `pid` and every process descended from it, also those
// that left its group or session (a browser a program starts detached):
// SIGTERM to its group first, so the program can close what it started;
// once it has gone, or after `grace`, SIGKILL to whatever of the tree is
// left (found by walking the process table from `pid` and from every
// descendant seen before, with the groups that such descendants lead).
// Returns once they have all gone, or after about two seconds more. Ids are
// checked against their start times, so a reused id is never signalled.
// `pid` is expected to be a child of this process or a process it may
// signal; nothing without one (0 or less). Never throws.
void end_process_tree(pid_t pid, std::chrono::milliseconds grace);

// Kills with SIGKILL every running process of the session or process group
// that `leader` leads, the leader among them, and every process descended
// from a member other than the leader: what a member started in a group or
// session of its own (a browser) goes with it, while the leader's own
// children that left its session (a driver that ends itself once its input
// ends) are left alone. A process started by a member meanwhile goes too.
// Returns once none is left running, or after about two seconds; without
// `until_gone` after one round of signals, for a caller that sweeps again
// once the leader has ended (a stop made under a lock). `leader` must not
// have been reaped (a running process or a zombie): a member keeps its id
// from being reused. Nothing for 0 or less. Never throws.
void kill_session(pid_t leader, bool until_gone = true);

// Ends the tree of every child that run_process is waiting on now and whose
// spec has end_on_stop (end_process_tree with `grace`): work a stopping
// engine abandons, so it need not wait for their time-outs. Those calls
// then return with the child's exit status.
void end_waited_processes(std::chrono::milliseconds grace);

// The full path of `program` found on PATH (or itself when it holds a "/"
// and exists); nullopt when not found or not executable.
std::optional<std::filesystem::path> which(const std::string& program);

}  // namespace base
