/*
 * Finds the user's home and the family folder from an environment lookup, and replaces files in
 * one step so that readers see the old or the new content. The lookup is passed in, which lets
 * callers supply variables other than the process's own. write_atomic fills a temporary sibling,
 * syncs and closes it, and then renames it over the target; that order is what the guarantee rests
 * on. Failures come back as system error text.
 */
#include "tessarine_paths/family_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "tessarine_paths/text.h"

namespace shell {
namespace fs = std::filesystem;

std::optional<std::string> process_env(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_dir(const EnvLookup& env) {
  std::string home = trim_space(env("HOME").value_or(""));
  if (!home.empty()) return fs::path(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 even when the user has no entry, so found must be tested too. The entry's
  // strings live in buf, and the returned path copies them.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> family_dir(const EnvLookup& env) {
  std::string local = trim_space(env("LOCALAPPDATA").value_or(""));
  if (!local.empty()) return fs::path(local) / "Tessarine";
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "Tessarine";
}

fs::path temporary_path_for(const fs::path& target) {
  fs::path tmp = target;
  // The name stays in the target's folder, so the rename does not cross file systems, and the
  // process id keeps two processes from writing the same temporary file.
  tmp.replace_extension("tmp-" + std::to_string(::getpid()));
  return tmp;
}

namespace {

Status errno_text() { return system_error_text(errno); }

}  // namespace

Status write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path tmp = temporary_path_for(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_text();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before close, which may change errno.
      Status err = errno_text();
      ::close(fd);
      return err;
    }
    // write may take just part of the bytes, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Synced before the rename so a power cut never leaves an empty target.
  if (::fsync(fd) != 0) {
    Status err = errno_text();
    ::close(fd);
    return err;
  }
  // Some file systems report a failed write as late as close, so its result counts before the
  // rename.
  if (::close(fd) != 0) return errno_text();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return errno_text();
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The target is already in place here, so a folder that cannot be opened or synced does not turn
  // the write into a failure.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

}  // namespace shell
