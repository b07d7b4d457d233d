#pragma once
// An exclusive advisory lock on a file, for a claim that must end with the
// process that made it: the system drops the lock when the process ends,
// however it ends, so no stale claim outlives a crash.
#include <filesystem>
#include <memory>
#include <string_view>

namespace base {

class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Replaces the locked file's content with `text`, a short note of who
  // holds the lock for those who find it taken (an earlier holder's note
  // goes). A reader may meet the file empty while it is written. Throws
  // std::system_error when the file cannot be written.
  void write_note(std::string_view text);

 private:
  int fd_;
};

// The lock on `path` (the file made when missing), held until the object
// ends; nullptr when another open of the file holds it, in this process or
// another. Throws std::system_error when the file cannot be opened, or is a
// link or no regular file (left untouched, the message naming it). The
// descriptor is close-on-exec: children never carry the claim.
std::unique_ptr<FileLock> try_lock_file(const std::filesystem::path& path);

// The lock on the folder `path` itself, opened as a folder, held until the
// object ends; nullptr when another open of the folder holds it. Unlike a
// lock file, it cannot be deleted or replaced while held. Throws
// std::system_error when the folder cannot be opened or locked. Close-on-exec
// as above; write_note does not apply to it.
std::unique_ptr<FileLock> try_lock_folder(const std::filesystem::path& path);

}  // namespace base
