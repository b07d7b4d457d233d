#pragma once
// The engine's child process: spawned with captured output, reaped once, and
// ended together with everything it started.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessarine_paths/result.h"

namespace shell {

// How a child ended: an exit code, or the signal that ended it.
struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
};

// One spawned child. Its standard output and error are pipes the supervisor
// reads; stdin is /dev/null and no other descriptor is inherited.
class EngineChild {
 public:
  ~EngineChild();
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;

  // Starts `program` with `args`, the process environment plus `extra_env`
  // (later entries replace earlier ones of the same name). Fails with the
  // system's error text.
  static Result<std::shared_ptr<EngineChild>> spawn(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    const std::vector<std::pair<std::string, std::string>>& extra_env);

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // SIGKILL unless the child was already reaped (so a reused id is never hit).
  void kill();
  // Its descendants and then itself killed, unless already reaped.
  void kill_tree();
  // Reaps the child when it has ended; nullopt while it runs.
  std::optional<ChildExit> try_wait();
  // Whether the child has ended (its descriptors, and the engine's claim on
  // its data folder with them, are closed), without reaping it: its end
  // stays the supervisor's to read.
  bool ended();

 private:
  EngineChild() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex mutex_;
  bool reaped_ = false;
};

// Every process below `root` found through /proc by parent id, repeated until
// no new one appears; each is stopped (SIGSTOP) when found so it cannot start
// more, then all are killed. Processes in their own sessions are included.
void kill_descendants(pid_t root);

// The tree kill of the engine: its descendants and itself by id, then the
// child through its handle. Failures are ignored.
void kill_process_tree(EngineChild& child);

}  // namespace shell
