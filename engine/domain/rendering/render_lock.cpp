#include "domain/rendering/render_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "base/errors.h"
#include "domain/rendering/publication.h"

namespace domain::rendering {

namespace {

// Whether flock took the lock; false when another holder has it (only
// without waiting). Throws on any other failure.
bool lock_file(int fd, bool wait, const fs::path& file) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  if (!wait && errno == EWOULDBLOCK) return false;
  throw base::errno_error("cannot lock " + file.string());
}

fs::path lock_file_of(const fs::path& project_dir) { return project_dir / ".render.lock"; }

// Close-on-exec: a tool the render starts, outliving it, must not keep the
// next render waiting.
int open_lock_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw base::errno_error("cannot open " + file.string());
  return fd;
}

}  // namespace

ProjectRenderLock::ProjectRenderLock(const fs::path& project_dir, const std::function<void()>& on_wait) {
  const fs::path file = lock_file_of(project_dir);
  fd_ = open_lock_file(file);
  try {
    if (lock_file(fd_, false, file)) return;
    if (on_wait) on_wait();
    lock_file(fd_, true, file);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

ProjectRenderLock::~ProjectRenderLock() { ::close(fd_); }

std::unique_ptr<ProjectRenderLock> ProjectRenderLock::try_take(const fs::path& project_dir) {
  const fs::path file = lock_file_of(project_dir);
  const int fd = open_lock_file(file);
  try {
    if (lock_file(fd, false, file)) return std::unique_ptr<ProjectRenderLock>(new ProjectRenderLock(fd));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return nullptr;
}

fs::path preview_work_dir(const fs::path& project_dir) { return project_dir / "preview"; }

bool is_scratch_folder_name(const std::string& name) {
  static constexpr std::size_t kRandom = 6;  // mkdtemp's characters
  static constexpr std::string_view kJoin = ".assemble-", kSentences = ".sentences-";
  if (name.size() <= kRandom || name[0] != '.') return false;
  if (!std::all_of(name.end() - static_cast<long>(kRandom), name.end(),
                   [](unsigned char c) { return std::isalnum(c); }))
    return false;
  const std::string_view head = std::string_view(name).substr(0, name.size() - kRandom);
  return head == kSentences || (head.size() > kJoin.size() + 1 && head.ends_with(kJoin));
}

namespace {

// Removes the scratch folders in `folder`, then looks for more in its other
// folders when `recursive`; never through a symbolic link.
void remove_scratch_folders(const fs::path& folder, bool recursive, std::vector<fs::path>& removed) {
  std::vector<fs::path> below;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code e2;
    if (entry.is_symlink(e2) || !entry.is_directory(e2)) continue;
    if (!is_scratch_folder_name(entry.path().filename().string())) {
      if (recursive) below.push_back(entry.path());
    } else if (fs::remove_all(entry.path(), e2) > 0) {
      // A join killed in its mix leaves the whole joined picture in here.
      removed.push_back(entry.path());
    }
  }
  for (const auto& next : below) remove_scratch_folders(next, recursive, removed);
}

}  // namespace

std::vector<fs::path> remove_stale_work(const fs::path& folder, bool recursive) {
  std::vector<fs::path> removed;
  remove_scratch_folders(folder, recursive, removed);
  for (auto& file : remove_stale_temporaries(folder, recursive)) removed.push_back(std::move(file));
  return removed;
}

}  // namespace domain::rendering
