/*
 * Streams data into a new file while hashing and counting it, and removes that file again unless
 * keep() succeeds in placing it. add() gathers bytes into chunks, flush() writes them, finish()
 * syncs and closes, and keep() calls finish() before any rename. The first write error is held in
 * error_, which makes add() return false and finish() throw.
 */
#include "base/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/temp_names.h"

namespace base {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSinkChunk = 1 << 20;

std::system_error failure(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what);
}

}  // namespace

StreamedFileSink::StreamedFileSink(fs::path path, Placement placement)
    : target_(std::move(path)), path_(placement == Placement::kIntoPlace ? temp_sibling(target_) : target_) {
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  // O_EXCL refuses a path that already exists. The constructor then throws, so the destructor does
  // not run and the existing file is not removed.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) throw failure(errno, "cannot create " + path_.string());
  buffer_.reserve(kSinkChunk);
}

StreamedFileSink::~StreamedFileSink() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

bool StreamedFileSink::add(std::string_view data) {
  if (fd_ < 0) return false;  // finished: nothing more goes in
  while (!data.empty() && error_ == 0) {
    // The buffer is emptied whenever it fills, so there is room for at least one byte here. A 2.5
    // MiB piece added to an empty buffer causes two flushes and leaves 0.5 MiB waiting.
    const std::size_t take = std::min(data.size(), kSinkChunk - buffer_.size());
    buffer_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buffer_.size() == kSinkChunk) flush();
  }
  return error_ == 0;
}

void StreamedFileSink::flush() {
  hash_.update(buffer_);
  std::size_t done = 0;
  while (done < buffer_.size() && error_ == 0) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    else done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  buffer_.clear();
}

void StreamedFileSink::finish() {
  // A repeated call reports the same error again, or does nothing after a success.
  if (fd_ < 0) {
    if (error_ != 0) throw failure(error_, "cannot write " + path_.string());
    return;
  }
  flush();
  // The bytes reach the disk before anyone is told they are stored.
  if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
  if (::close(std::exchange(fd_, -1)) != 0 && error_ == 0) error_ = errno;
  if (error_ != 0) throw failure(error_, "cannot write " + path_.string());
}

void StreamedFileSink::keep() {
  finish();
  if (path_ != target_) {
    if (::rename(path_.c_str(), target_.c_str()) != 0) throw failure(errno, "cannot replace " + target_.string());
    // With the paths now equal, a second keep() skips the rename.
    path_ = target_;
  }
  // Set before the folder is synced: if that sync fails, keep() throws but the file stays in
  // place.
  kept_ = true;
  const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw failure(errno, "cannot open " + folder.string());
  const int rc = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (rc != 0) throw failure(err, "cannot sync " + folder.string());
}

}  // namespace base
