/*
 * Starts child processes with posix_spawn, carries their output through pipes and ends them alone,
 * by group, by session or as a whole tree. run_process is the complete path: it constructs a
 * ChildProcess, pumps its output to the end or the deadline, ends it on a time-out and then reaps
 * it. The tree and session endings work from snapshots of /proc and identify a process by id and
 * start time, because an id can be reused. Once a child is reaped, status_ holds its result and
 * ChildProcess's signalling methods do nothing.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/env.h"

namespace base {
namespace {

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Folds a wait status into one number: an exit with code 3 gives 3, a death by SIGKILL (signal 9)
// gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Hands over the complete lines in `buf` and leaves the unfinished tail for the next chunk:
// "ab\r\ncd" delivers "ab" and keeps "cd". With `cr_ends_line`, "10%\r20%\r" delivers two lines.
// `flush` is for the end of the stream, when the tail can no longer grow. The view passed to `cb`
// points into `buf`, so it is valid only during the call.
void deliver_lines(std::string& buf, bool is_err, const LineCallback& cb, bool flush, bool cr_ends_line) {
  size_t start = 0;
  for (;;) {
    size_t nl = cr_ends_line ? buf.find_first_of("\r\n", start) : buf.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(buf.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (cb) cb(line, is_err);
    start = nl + 1;
  }
  buf.erase(0, start);
  if (flush && !buf.empty()) {
    if (cb) cb(buf, is_err);
    buf.clear();
  }
}

// ---- The process table, for ending a whole tree -------------------------------

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  // A process leads its group when pgid equals pid, and its session when sid equals pid.
  pid_t pgid = 0;
  pid_t sid = 0;
  unsigned long long start = 0;  // clock ticks since boot: tells a reused id apart
  char state = '?';
};

// Gives nullopt when the process has gone or its line does not parse, so a caller treats both as
// not running.
std::optional<ProcEntry> read_proc_entry(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return std::nullopt;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name may hold blanks and parentheses: the fields follow the last ')'.
  const char* close = std::strrchr(buf, ')');
  if (!close) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  int ppid = 0, pgid = 0, sid = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(close + 1, " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &e.state, &ppid, &pgid, &sid, &e.start) != 5)
    return std::nullopt;
  e.ppid = ppid;
  e.pgid = pgid;
  e.sid = sid;
  return e;
}

// A snapshot, not a locked view: a process that ends between the directory read and its stat read
// is simply left out.
std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* entry = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Entries of /proc that are not wholly a number are not processes.
    if (*end || pid <= 0) continue;
    if (auto e = read_proc_entry(static_cast<pid_t>(pid))) out.push_back(*e);
  }
  ::closedir(d);
  return out;
}

// A zombie has already ended and only waits to be reaped. Signals do nothing to it, and counting
// it as live would make the ending loops wait for its parent.
bool is_live(const ProcEntry& e) { return e.state != 'Z' && e.state != 'X'; }

// Still the same running process (not a zombie, not a reused id).
bool still_running(pid_t pid, unsigned long long start) {
  auto now = read_proc_entry(pid);
  return now && now->start == start && is_live(*now);
}

// The live processes of `table` descended from `roots` (the roots excluded).
std::vector<ProcEntry> descendants_in(const std::vector<ProcEntry>& table, std::set<pid_t> roots) {
  // The pointers refer into `table`, which must not change while this index is in use.
  std::multimap<pid_t, const ProcEntry*> by_parent;
  for (const auto& e : table) by_parent.emplace(e.ppid, &e);
  std::vector<ProcEntry> out;
  std::vector<pid_t> todo(roots.begin(), roots.end());
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [from, to] = by_parent.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      const ProcEntry& child = *it->second;
      // `roots` doubles as the visited set, so a process is listed once and a root that is also
      // another root's child is not returned.
      if (!roots.insert(child.pid).second) continue;
      // A dead child is left out of the result, but the search still goes on below it.
      if (is_live(child)) out.push_back(child);
      todo.push_back(child.pid);
    }
  }
  return out;
}

// The tree ending shared by children and recorded ids: `root_gone` tells
// (and, for a child, reaps) whether the root has ended.
void end_tree_of(pid_t root, const std::function<bool()>& root_gone, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  if (root <= 0) return;
  auto root_entry = read_proc_entry(root);
  // Seen before the root can leave them to init: each with its start time.
  std::map<pid_t, unsigned long long> known;
  if (root_entry) known[root] = root_entry->start;
  // When a parent exits, its children get a new parent and can no longer be found through ppid.
  // This list, taken before the first signal, is what still leads to them afterwards.
  for (const auto& e : descendants_in(process_table(), {root})) known[e.pid] = e.start;

  // kill(-root) addresses the group with that id, so it is right only when the root leads one.
  // Otherwise, or when the group signal fails, the root alone gets SIGTERM.
  const bool leads_group = root_entry && root_entry->pgid == root;
  if (!root_gone()) {
    if (!leads_group || ::kill(-root, SIGTERM) != 0) ::kill(root, SIGTERM);
    const auto until = Clock::now() + grace;
    while (!root_gone() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Compared below so that a group kill cannot hit the caller's own group.
  const pid_t own_group = ::getpgrp();
  // A few rounds: a process may start another while the tree is being killed.
  for (int round = 0; round < 5; ++round) {
    // Only recorded processes that still have their recorded start time are searched from; a
    // reused id would lead into a stranger's tree.
    std::set<pid_t> seeds;
    for (const auto& [pid, start] : known)
      if (still_running(pid, start)) seeds.insert(pid);
    std::vector<ProcEntry> victims = descendants_in(process_table(), seeds);
    // descendants_in leaves out its roots, so the recorded survivors are added back, with a fresh
    // entry for their current group.
    for (pid_t pid : seeds)
      if (auto e = read_proc_entry(pid)) victims.push_back(*e);
    if (victims.empty()) break;
    for (const auto& v : victims) {
      // Recording new finds lets later rounds and the final wait follow them after their parent
      // has died. emplace keeps the start time of an id already known.
      known.emplace(v.pid, v.start);
      // A helper that leads a group of its own (a browser) takes its group along.
      if (v.pgid == v.pid && v.pgid > 1 && v.pgid != own_group) ::kill(-v.pgid, SIGKILL);
      ::kill(v.pid, SIGKILL);
    }
    // For a ChildProcess this call reaps the root; its result does not matter here.
    root_gone();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGKILL is sent without waiting for its effect, so up to two more seconds are allowed for the
  // recorded processes to disappear.
  const auto until = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    bool any = false;
    for (const auto& [pid, start] : known)
      if (still_running(pid, start)) any = true;
    if (!any || Clock::now() >= until) break;
    root_gone();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The session or group sweep shared by children and recorded ids.
void kill_session_of(pid_t leader, bool until_gone) {
  using Clock = std::chrono::steady_clock;
  if (leader <= 0) return;
  // The caller may itself belong to the session or group being swept, so it is skipped as a
  // member.
  const pid_t self = ::getpid();
  const auto until = Clock::now() + std::chrono::seconds(2);
  // A few rounds: a member may start another process while they are killed.
  for (;;) {
    const std::vector<ProcEntry> table = process_table();
    std::vector<ProcEntry> victims;
    std::set<pid_t> seeds;
    for (const auto& e : table) {
      if (!is_live(e) || e.pid == self || (e.sid != leader && e.pgid != leader)) continue;
      victims.push_back(e);
      // The leader's own children that left its session end themselves.
      if (e.pid != leader) seeds.insert(e.pid);
    }
    // Members' descendants are included even when they moved to another session or group. Members
    // are the search roots here, so none is added twice.
    for (const auto& e : descendants_in(table, seeds)) victims.push_back(e);
    if (victims.empty() || Clock::now() >= until) return;
    // The table may already be out of date; checking the start time again just before the signal
    // avoids hitting a reused id.
    for (const auto& v : victims)
      if (still_running(v.pid, v.start)) ::kill(v.pid, SIGKILL);
    // Without `until_gone` one sweep is enough and nothing is waited for; with it, sweeps repeat
    // until no member is live or two seconds have passed.
    if (!until_gone) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void kill_session(pid_t leader, bool until_gone) { kill_session_of(leader, until_gone); }

void end_process_tree(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  auto first = read_proc_entry(pid);
  if (!first) return;
  // The caller need not be the parent and so may be unable to reap. The root counts as gone once
  // it is a zombie or its id has a different start time.
  const unsigned long long start = first->start;
  end_tree_of(pid, [pid, start] { return !still_running(pid, start); }, grace);
}

std::optional<std::filesystem::path> which(const std::string& program) {
  if (program.empty()) return std::nullopt;
  // A name with a slash is a path already and is checked as it stands, without a PATH search.
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return std::filesystem::path(program);
    return std::nullopt;
  }
  auto path = env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // The `<=` lets a trailing colon count as an empty entry: "/bin:" is searched as "/bin" and then
  // ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::filesystem::path cand = std::filesystem::path(dir) / program;
    std::error_code ec;
    // Directories can pass the X_OK test too, so the candidate must also be a regular file.
    if (std::filesystem::is_regular_file(cand, ec) && ::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

ChildProcess::ChildProcess(const ProcessSpec& spec) {
  if (spec.argv.empty()) throw ProcessError("empty command line");
  auto exe = which(spec.argv[0]);
  if (!exe) throw ProcessError("program not found: " + spec.argv[0]);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
  // A constructor that throws does not run its own destructor, so the failure paths after a pipe
  // is opened close descriptors through this. The initial -1 marks those not opened yet.
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if (spec.capture) {
    // Close-on-exec keeps these ends out of programs started at the same time by other threads. A
    // stray copy of a write end would hold back end of file for the reader.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw ProcessError(errno_error("pipe").what());
    if (!spec.merge_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      close_all();
      throw ProcessError(errno_error("pipe").what());
    }
  }
  if (spec.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    close_all();
    throw ProcessError(errno_error("pipe").what());
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate made by dup2 does not inherit close-on-exec, so streams 0 to 2 survive the exec
  // while the original pipe ends do not.
  if (spec.stdin_pipe) posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (spec.capture) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, spec.merge_stderr ? out_pipe[1] : err_pipe[1], 2);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());
  // A descriptor duplicated onto itself would keep its close-on-exec flag:
  // the handed one reaches 3 from another number.
  int handed_copy = -1;
  if (spec.handed_fd) {
    int handed = *spec.handed_fd;
    if (handed == 3) handed = handed_copy = ::fcntl(handed, F_DUPFD_CLOEXEC, 4);
    // This catches a failed duplication (-1) as well as 0 to 2, numbers that the actions above
    // have already redirected in the child.
    if (handed < 3) {
      close_all();
      posix_spawn_file_actions_destroy(&fa);
      throw ProcessError(errno_error("cannot hand descriptor " + std::to_string(*spec.handed_fd)).what());
    }
    posix_spawn_file_actions_adddup2(&fa, handed, 3);
  }
  // A child keeps only its three standard streams (and a handed folder).
  // Close-on-exec alone is not enough: a descriptor another thread opens
  // without it (a library's socket) would keep a client's connection open
  // for the child's whole life.
  posix_spawn_file_actions_addclosefrom_np(&fa, spec.handed_fd ? 4 : 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited through exec. The child therefore starts with an
  // empty mask and default handling of SIGPIPE, SIGINT and SIGTERM, so a polite stop works
  // whatever the parent has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session leader leads its own group already (and may not change it).
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  else if (spec.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is why kill_group can
    // address it as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> env_strings = env::child_environment(spec.env);
  std::vector<char*> envp;
  // envp and argvp point into env_strings and args, so both vectors must stay unchanged until
  // posix_spawn returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argvp;
  for (auto& s : args) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  // The resolved path is executed, while the child still sees argv[0] as the caller wrote it.
  int rc = posix_spawn(&pid_, exe->c_str(), &fa, &attr, argvp.data(), envp.data());
  if (handed_copy >= 0) ::close(handed_copy);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used for the message, not errno.
  if (rc != 0) {
    close_all();
    throw ProcessError("cannot start " + spec.argv[0] + ": " + std::strerror(rc));
  }
  group_ = spec.new_group || spec.new_session;
  cr_ends_line_ = spec.cr_ends_line;
  // The parent gives up the child's ends of the pipes. If it kept a write end open, its own reads
  // would not reach end of file.
  if (spec.capture) {
    ::close(out_pipe[1]);
    out_fd_ = out_pipe[0];
    if (!spec.merge_stderr) {
      ::close(err_pipe[1]);
      err_fd_ = err_pipe[0];
    }
  }
  if (spec.stdin_pipe) {
    ::close(in_pipe[0]);
    in_fd_ = in_pipe[1];
  }
}

ChildProcess::~ChildProcess() {
  // A child still running when its owner goes away is killed and reaped, so it does not outlive
  // the object or stay a zombie.
  if (pid_ > 0 && !status_) {
    if (!try_wait()) {
      kill_group(SIGKILL);
      wait();
    }
  }
  for (int fd : {out_fd_, err_fd_, in_fd_})
    if (fd >= 0) ::close(fd);
}

// Each stream has its own buffer, so a partial line on one is not joined to text from the other. A
// last line without a line end is delivered when its stream closes.
bool ChildProcess::pump(const LineCallback& on_line,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  return pump_chunks(
      [&](std::string_view chunk, bool is_err) {
        std::string& pending = is_err ? err_buf_ : out_buf_;
        pending.append(chunk);
        deliver_lines(pending, is_err, on_line, false, cr_ends_line_);
      },
      [&](bool is_err) { deliver_lines(is_err ? err_buf_ : out_buf_, is_err, on_line, true, cr_ends_line_); },
      deadline);
}

// Chunks are passed on as read; their limits have nothing to do with lines.
bool ChildProcess::pump_raw(const ChunkCallback& on_chunk,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  return pump_chunks(on_chunk, [](bool) {}, deadline);
}

// Returns true once both streams have ended, which is immediate without capture, and false on the
// deadline or a failed poll. A stream ends only when every holder of its write end has closed it,
// so a grandchild that inherited it can keep this loop going after the child exits.
bool ChildProcess::pump_chunks(const ChunkCallback& on_chunk, const std::function<void(bool is_stderr)>& on_end,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  char buf[65536];
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // One poll lasts at most a second, which also keeps the cast within int; the loop then
      // measures the time left again.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < n; ++i) {
      // A hang-up is read as well: data may still be in the pipe, and the read that returns 0 is
      // what closes the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool is_err = fds[i].fd == err_fd_;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        on_chunk(std::string_view(buf, static_cast<size_t>(got)), is_err);
      } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        on_end(is_err);
        ::close(fds[i].fd);
        (is_err ? err_fd_ : out_fd_) = -1;
      }
    }
  }
  return true;
}

// Blocks while the pipe is full. On an error other than EINTR it stops, and the rest of `data` is
// not sent.
void ChildProcess::write_stdin(std::string_view data) {
  if (in_fd_ < 0) return;
  const char* p = data.data();
  size_t left = data.size();
  // A child that stopped reading must not kill us with SIGPIPE.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  while (left > 0) {
    ssize_t n = ::write(in_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A write may take only part of the data; the next one continues from there.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // This has to come before the old mask is restored, because a SIGPIPE still pending would be
  // delivered at that moment.
  timespec zero{0, 0};
  sigtimedwait(&block, nullptr, &zero);  // drop a pending SIGPIPE
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // With -1 here, a second close and any later write_stdin do nothing.
  in_fd_ = -1;
}

std::optional<int> ChildProcess::try_wait() {
  // A child can be reaped only once, so the first result is kept and returned from then on.
  if (status_) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = decode_status(st);
  else if (r < 0 && errno == ECHILD) status_ = -1;
  return status_;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(st) : -1;
  return *status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The status is checked before the clock, so a zero timeout still notices a child that has
    // already ended.
    if (auto s = try_wait()) return s;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::end_tree(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  // Passing try_wait as the test reaps the root as soon as it exits.
  end_tree_of(pid_, [this] { return try_wait().has_value(); }, grace);
  // The tree ending gives up after a bounded time. A root still not reaped gets one more SIGKILL
  // and an unlimited wait, so status_ is set on return.
  if (!try_wait()) {
    kill_group(SIGKILL);
    wait();
  }
}

void ChildProcess::kill_session(bool until_gone) {
  if (pid_ <= 0 || status_) return;
  // This does not reap the child: wait or try_wait must still collect its status.
  kill_session_of(pid_, until_gone);
}

void ChildProcess::kill_group(int sig) {
  // After reaping, the id may belong to another process, so no signal is sent.
  if (pid_ <= 0 || status_) return;
  if (group_) ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

namespace {

// The children run_process is waiting on, so a stop can end them at once.
struct WaitedChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
};

WaitedChildren& waited_children() {
  static auto* waited = new WaitedChildren;  // a worker may still wait when statics are destroyed
  return *waited;
}

// Listed while the child cannot have been reaped, so its id is never another
// process's when end_waited_processes signals it.
class WaitedChild {
 public:
  explicit WaitedChild(pid_t pid) : pid_(pid) {
    // A pid of -1 means "not listed", which turns the whole object into a no-op.
    if (pid_ <= 0) return;
    std::lock_guard lock(waited_children().mutex);
    waited_children().pids.insert(pid_);
  }
  ~WaitedChild() { release(); }
  void release() {
    if (pid_ <= 0) return;
    std::lock_guard lock(waited_children().mutex);
    waited_children().pids.erase(pid_);
    // Forgetting the id makes the destructor do nothing after an explicit release.
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

}  // namespace

void end_waited_processes(std::chrono::milliseconds grace) {
  // Under the lock: a listed child is not reaped before its signal.
  std::lock_guard lock(waited_children().mutex);
  // The children are ended one after another, each with its own grace: three that ignore SIGTERM
  // with a grace of 500 ms take at least 1.5 s. Until then, other threads wait at the lock to list
  // or release a child.
  for (pid_t pid : waited_children().pids) end_process_tree(pid, grace);
}

ProcessResult run_process(const ProcessSpec& spec, std::optional<std::chrono::milliseconds> timeout,
                          const LineCallback& on_line) {
  ChildProcess child(spec);
  // Declared after `child` and so destroyed before it: if a callback throws, the id is unlisted
  // before the child's destructor kills and reaps it.
  WaitedChild waited(spec.end_on_stop ? child.pid() : -1);
  ProcessResult result;
  auto end_on_time_out = [&] {
    if (spec.end_tree_grace) child.end_tree(*spec.end_tree_grace);
    else child.kill_group(SIGKILL);
  };
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One deadline covers both reading the output and waiting for the exit.
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  // The output is kept byte for byte (binary output such as raw frames holds
  // "\r\n" pairs that line splitting would drop); lines are only for on_line.
  std::string out_lines, err_lines;
  bool finished = child.pump_raw(
      [&](std::string_view chunk, bool is_err) {
        (is_err ? result.error : result.output).append(chunk);
        if (!on_line) return;
        std::string& pending = is_err ? err_lines : out_lines;
        pending.append(chunk);
        deliver_lines(pending, is_err, on_line, false, spec.cr_ends_line);
      },
      deadline);
  // pump_raw does nothing at the end of a stream, so the last unfinished lines are delivered here,
  // after a time-out too.
  if (on_line) {
    deliver_lines(out_lines, false, on_line, true, spec.cr_ends_line);
    deliver_lines(err_lines, true, on_line, true, spec.cr_ends_line);
  }
  if (!finished) {
    result.timed_out = true;
    end_on_time_out();
  } else if (deadline) {
    // A child may close its output and keep running, so it gets only what is left: with a timeout
    // of 5000 ms and output ending at 4200 ms, about 800 ms. A negative remainder becomes 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (!child.wait_for(std::max(left, std::chrono::milliseconds(0)))) {
      result.timed_out = true;
      end_on_time_out();
    }
  }
  waited.release();
  // Returns the stored status if the child was already reaped. Without a timeout, this is where
  // the exit is awaited, for as long as it takes.
  result.exit_code = child.wait();
  return result;
}

}  // namespace base
