/*
 * Delivers files into a folder, and opens and removes them there, relative to the folder's open
 * descriptor rather than its path. copy_in writes a temporary sibling, renames it and notes the
 * new file's identity in delivered_; for names listed as new, later calls of copy_in and remove
 * compare against that note. Descriptors have one owner at a time: a move leaves -1 behind, and a
 * guard holds them until an object takes over.
 */
#include "base/held_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"

namespace base {

namespace fs = std::filesystem;

namespace {

// Closes `fd` when the scope ends, unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies all of `from` (at its start) to `to`: in the kernel where it can,
// else through a buffer.
void copy_bytes(int from, int to, off_t size, const std::string& what) {
  off_t done = 0;
  while (done < size) {
    // A null offset makes sendfile move the position of from itself, so the buffer loop below goes
    // on where this stopped and copies nothing twice.
    const ssize_t n = ::sendfile(to, from, nullptr, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;
    if (n < 0) throw errno_error(what);
    if (n == 0) return;  // the source got shorter meanwhile
    done += n;
  }
  if (done >= size) return;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw errno_error(what);
    if (n == 0) return;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(to, buffer.data() + written, static_cast<size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw errno_error(what);
      written += w;
    }
  }
}


// Renames `from` to `to` in `folder` only when nothing lies at `to`: in one
// step where the file system can, else by a link that fails on an existing
// name and the removal of the old name.
int rename_no_replace(int folder, const char* from, const char* to) {
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
  // These two mean the one-step rename is not supported here. Another error, such as EEXIST, goes
  // back to the caller in errno.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(folder, from, folder, to, 0) != 0) return -1;
  ::unlinkat(folder, from, 0);
  return 0;
}

}  // namespace

// Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005. A rename or a change of
// mode can move this time, and the identity with it.
FileId file_id_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The moved-from object keeps -1, so its destructor closes nothing.
HeldFile::HeldFile(HeldFile&& other) noexcept : fd_(other.fd_), id_(other.id_) { other.fd_ = -1; }

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    id_ = other.id_;
    other.fd_ = -1;
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path HeldFile::path() const {
  // The process number, not self, as a child resolving self would look among its own descriptors.
  return fs::path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(fd_);
}

HeldFolder HeldFolder::open(const fs::path& folder) {
  const fs::path path = folder.empty() ? fs::path(".") : folder;
  std::error_code ec;
  // The error is dropped because the open below fails and reports when the folder is not there.
  fs::create_directories(path, ec);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw errno_error("cannot open the folder " + path.string());
  return HeldFolder(fd);
}

// A throw does not close fd, which then stays with the caller.
HeldFolder HeldFolder::adopt(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
    throw errno_error("descriptor " + std::to_string(fd) + " is not an open folder", ENOTDIR);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
    throw errno_error("cannot keep descriptor " + std::to_string(fd) + " from children");
  return HeldFolder(fd);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path HeldFolder::real_path() const {
  struct stat st {};
  // A removed folder can stay open with no links left; its /proc link would then give a path that
  // no longer leads to it.
  if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) return {};
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
  if (ec || !path.is_absolute()) return {};
  return path;
}

bool HeldFolder::reached_by(const fs::path& path) const {
  struct stat held {}, named {};
  if (::fstat(fd_, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  // The change time is left out, since it moves whenever an entry is made or removed in the
  // folder.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

HeldFile HeldFolder::copy_in(const fs::path& source, const std::string& name) const {
  // Serves as a name check, its path dropped: a/b or .. would lead out of the folder.
  if (!safe_join("/", name)) throw errno_error("not one file name: " + name, EINVAL);
  const std::string where = "cannot write " + name + " into the folder " + real_path().string();
  FdGuard from{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (from.fd < 0) throw errno_error("cannot read " + source.string());
  struct stat st {};
  if (::fstat(from.fd, &st) != 0) throw errno_error("cannot read " + source.string());
  const std::string temporary = "." + name + ".tmp-" + random_hex(16);
  // Opened for reading too, as this same descriptor goes to the caller.
  FdGuard to{::openat(fd_, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      st.st_mode & 0777)};
  if (to.fd < 0) {
    const int error = errno;
    struct stat held {};
    if (::fstat(fd_, &held) == 0 && held.st_nlink == 0)
      throw errno_error("cannot write " + name + ": its folder was removed after it was opened", error);
    throw errno_error(where, error);
  }
  try {
    copy_bytes(from.fd, to.fd, st.st_size, where);
    // Set after the copy, because writing moves the modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to.fd, times) != 0) throw errno_error(where);
    // A name that was new at the check is replaced only when what lies
    // there now is this render's own delivery.
    bool replace = !new_only_.count(name);
    if (!replace) {
      struct stat there {};
      const auto mine = delivered_.find(name);
      // A name listed as new has no note on its first delivery and may not replace. On the second,
      // the file there must still carry the noted identity; one changed or swapped since is left
      // alone.
      replace = mine != delivered_.end() && ::fstatat(fd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                file_id_of(there) == mine->second;
    }
    if (replace ? ::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0
                : rename_no_replace(fd_, temporary.c_str(), name.c_str()) != 0) {
      if (errno == EEXIST)
        throw errno_error(name + " appeared in the output folder after the render's check: another render or "
                                 "program wrote it meanwhile, and it was left as it is",
                          EEXIST);
      throw errno_error(where);
    }
  } catch (...) {
    ::unlinkat(fd_, temporary.c_str(), 0);
    throw;
  }
  struct stat made {};
  // Taken after the rename, which can move the change time; an earlier identity might not match at
  // the next delivery.
  if (::fstat(to.fd, &made) != 0) throw errno_error(where);
  delivered_[name] = file_id_of(made);
  HeldFile file(to.fd, file_id_of(made));
  // The returned file owns the descriptor now, so the guard must not close it.
  to.fd = -1;
  return file;
}

bool HeldFolder::remove(const std::string& name) const noexcept {
  // An empty identity lets remove_if take whatever regular file has the name.
  if (!new_only_.count(name)) return remove_if(name, {});
  const auto mine = delivered_.find(name);
  return mine != delivered_.end() && remove_if(name, mine->second);
}

bool HeldFolder::remove_if(const std::string& name, const FileId& id) const noexcept {
  if (!safe_join("/", name)) return false;
  struct stat st {};
  // A link is looked at itself, so it fails the regular file test.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (id != FileId{} && file_id_of(st) != id) return false;
  return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

HeldFile HeldFolder::open_file(const std::string& name) const {
  if (!safe_join("/", name)) throw errno_error("not one file name: " + name, EINVAL);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is cleared below once the
  // file is known to be regular.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) throw errno_error(name + " is a link, not the file that was delivered", ELOOP);
    throw errno_error("cannot open " + name);
  }
  FdGuard guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw errno_error("cannot open " + name);
  if (!S_ISREG(st.st_mode)) throw errno_error(name + " is not a regular file", EINVAL);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  guard.fd = -1;
  return HeldFile(fd, file_id_of(st));
}

HeldFile HeldFolder::open_file_at(const fs::path& path) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw errno_error("cannot open the folder " + parent.string());
  // The folder's descriptor closes at the end of this statement; the returned file has its own. A
  // path ending in a separator has an empty name and is refused with EINVAL.
  return HeldFolder(fd).open_file(path.filename().string());
}

}  // namespace base
