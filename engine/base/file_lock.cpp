#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace base {

FileLock::~FileLock() { ::close(fd_); }

void FileLock::write_note(std::string_view text) {
  if (::ftruncate(fd_, 0) != 0) throw std::system_error(errno, std::generic_category(), "cannot write the lock note");
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "cannot write the lock note");
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// The exclusive lock on the open `fd`, taken over by the result; nullptr
// (and `fd` closed) when another open holds it.
std::unique_ptr<FileLock> lock_descriptor(int fd, const std::filesystem::path& path) {
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return nullptr;
    throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
  }
  return std::make_unique<FileLock>(fd);
}

}  // namespace

std::unique_ptr<FileLock> try_lock_file(const std::filesystem::path& path) {
  // Never through a link, never into a folder, a pipe or a device: the note
  // written into the lock file would land in whatever it leads to.
  const std::string not_regular = "the lock file " + path.string() +
                                  " is not a regular file (a link or another kind of file); it was left as it is";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == EISDIR || error == ENXIO)
      throw std::system_error(error, std::generic_category(), not_regular);
    throw std::system_error(error, std::generic_category(), "cannot open " + path.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), not_regular);
  }
  return lock_descriptor(fd, path);
}

std::unique_ptr<FileLock> try_lock_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  return lock_descriptor(fd, path);
}

}  // namespace base
