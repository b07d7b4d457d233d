#pragma once
// A file written as its bytes arrive (an upload, a download), never held
// whole in memory, hashed and counted on the way, and removed unless kept.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/hashing.h"

namespace base {

class StreamedFileSink {
 public:
  enum class Placement {
    kDirect,   // the bytes go to `path` itself, which must not exist yet
    kIntoPlace  // into a hidden temporary sibling that keep() renames onto `path`
  };

  // Opens the file to write (parents made). Throws std::system_error when it
  // cannot be created, or for kDirect when `path` already exists.
  explicit StreamedFileSink(std::filesystem::path path, Placement placement = Placement::kDirect);
  // Removes the written file unless keep() succeeded.
  ~StreamedFileSink();
  StreamedFileSink(const StreamedFileSink&) = delete;
  StreamedFileSink& operator=(const StreamedFileSink&) = delete;

  // Appends `data` (buffered in 1 MiB chunks). False once a write has failed
  // or the file is finished.
  bool add(std::string_view data);
  // Writes what is buffered, syncs the file to the disk and closes it.
  // Throws std::system_error for any failed write; the file is then removed
  // when the object dies. Called again, does nothing.
  void finish();
  // finish(), then for kIntoPlace the rename onto the target (replacing a
  // file of that name); the folder is synced, so the name survives a power
  // cut. From then on the file stays. Throws std::system_error.
  void keep();

  // The file the bytes go to: the target, or for kIntoPlace its temporary
  // sibling until keep().
  const std::filesystem::path& path() const { return path_; }
  int64_t size() const { return size_; }
  std::string hex_digest() { return hash_.hex_digest(); }

 private:
  void flush();

  std::filesystem::path target_, path_;
  int fd_ = -1;
  std::string buffer_;
  Sha256 hash_;
  int64_t size_ = 0;
  int error_ = 0;
  bool kept_ = false;
};

}  // namespace base
