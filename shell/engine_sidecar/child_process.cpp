/*
 * Starts the engine as a child process with its output and error streams on pipes, reports its end
 * and kills it alone or with its descendants. One mutex guards the reaped flag together with every
 * signal or wait on the child's id: until the child is reaped the kernel keeps that id reserved,
 * and afterwards it may belong to another process. Only try_wait reaps, so a kill must still be
 * followed by it.
 */
#include "engine_sidecar/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "tessarine_paths/text.h"

extern char** environ;

namespace shell {
namespace fs = std::filesystem;

// Closes the read ends of the pipes only; the process is neither killed nor reaped here.
EngineChild::~EngineChild() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

Result<std::shared_ptr<EngineChild>> EngineChild::spawn(
    const fs::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  using R = Result<std::shared_ptr<EngineChild>>;
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (!env.count(name)) order.push_back(name);
    // A later duplicate replaces the value but keeps the first position, and extra_env below
    // overrides inherited variables in the same way.
    env[name] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : extra_env) {
    if (!env.count(k)) order.push_back(k);
    env[k] = v;
  }
  std::vector<std::string> env_text;
  for (auto& k : order) env_text.push_back(k + "=" + env[k]);
  std::vector<char*> envp;
  // envp points into the strings of env_text, so that vector must be complete before this loop and
  // outlive the spawn call.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string prog = program.string();
  std::vector<std::string> argv_text{prog};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return R::fail(system_error_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may change errno.
    int e = errno;
    ::close(out[0]), ::close(out[1]);
    return R::fail(system_error_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // File actions run in the order they were added, so this must follow the dup2 steps, which still
  // need the pipe ends it closes.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The shell blocks or ignores signals for its own reasons (a signal thread,
  // SIGPIPE); the engine starts with none blocked and every one at default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) {
    ::close(out[0]), ::close(err[0]);
    return R::fail(system_error_text(rc));
  }
  std::shared_ptr<EngineChild> child(new EngineChild());
  child->pid_ = pid;
  child->out_fd_ = out[0];
  child->err_fd_ = err[0];
  return R::ok(std::move(child));
}

void EngineChild::kill() {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

std::optional<ChildExit> EngineChild::try_wait() {
  std::lock_guard lock(mutex_);
  // The real status is handed out once, by the call that reaps; later calls get an exit with
  // neither code nor signal.
  if (reaped_) return ChildExit{};
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  if (r < 0) return ChildExit{};
  if (WIFEXITED(status)) return ChildExit{WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return ChildExit{std::nullopt, WTERMSIG(status)};
  return ChildExit{};
}

bool EngineChild::ended() {
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the ended child waitable, so try_wait can still collect its status. A running
  // child gives success with si_pid 0, and an interrupted call counts as not ended.
  if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid_;
}

namespace {

// Parent id of `pid` from /proc/<pid>/stat, or -1.
pid_t parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (!f) return -1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name may hold blanks and parentheses: read after the last ')'.
  char* close = std::strrchr(buf, ')');
  if (!close) return -1;
  char state;
  int ppid;
  if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

}  // namespace

void kill_descendants(pid_t root) {
  // Each process is stopped as it is found so that it cannot fork during the walk. The root is
  // only stopped here and is not in the kill list; the caller has to kill it.
  std::set<pid_t> found{root};
  ::kill(root, SIGSTOP);
  std::vector<pid_t> order;
  // One pass may meet a grandchild before its parent. With root 100, child 300 and grandchild 200
  // listed first, pass one adds 300, pass two adds 200 and pass three finds nothing and ends the
  // loop.
  for (bool grew = true; grew;) {
    grew = false;
    DIR* d = ::opendir("/proc");
    if (!d) break;
    while (dirent* e = ::readdir(d)) {
      char* end;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end || pid <= 0 || found.count(static_cast<pid_t>(pid))) continue;
      if (found.count(parent_of(static_cast<pid_t>(pid)))) {
        ::kill(static_cast<pid_t>(pid), SIGSTOP);
        found.insert(static_cast<pid_t>(pid));
        order.push_back(static_cast<pid_t>(pid));
        grew = true;
      }
    }
    ::closedir(d);
  }
  // Killing waits until the walk is over, because the children of a dead process get a new parent
  // and could no longer be traced to the root.
  for (pid_t p : order) ::kill(p, SIGKILL);
}

void kill_process_tree(EngineChild& child) { child.kill_tree(); }

void EngineChild::kill_tree() {
  // Under the handle's lock the supervisor cannot reap the child, so its id
  // cannot be reused by another process during the walk.
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  // The child goes last for the same reason: its descendants are found through its id.
  kill_descendants(pid_);
  ::kill(pid_, SIGKILL);
}

}  // namespace shell
