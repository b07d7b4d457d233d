#pragma once
// A folder held by its open descriptor, for files that must land in the
// folder a check looked at: every file is made, renamed and removed relative
// to the descriptor, so a link or another folder put at the folder's path
// afterwards changes nothing of where they go.
#include <filesystem>
#include <string>

namespace base {

class HeldFolder {
 public:
  // Opens `folder` (the working folder when empty), making what is missing
  // of it; links on the way are followed once, now. Throws std::system_error
  // naming the folder when it cannot be made or opened.
  static HeldFolder open(const std::filesystem::path& folder);
  // Takes over `fd`, an open folder another process handed over, and sets
  // it close-on-exec. Throws std::system_error when it is not one.
  static HeldFolder adopt(int fd);

  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // The descriptor, close-on-exec, owned by this object.
  int fd() const { return fd_; }

  // Where the folder lies now, its links resolved; empty when it has been
  // removed or cannot be told.
  std::filesystem::path real_path() const;

  // Whether `path` leads to this very folder now (links followed).
  bool reached_by(const std::filesystem::path& path) const;

  // Copies the regular file `source`, with its times and permission bits,
  // into the folder as `name` (one plain file name): written to "." + name +
  // ".tmp-" + 16 hex digits there, then renamed over `name`. Throws
  // std::system_error, saying so when the folder has been removed; no
  // temporary file stays behind.
  void copy_in(const std::filesystem::path& source, const std::string& name) const;

  // Removes `name` from the folder when it is a regular file there (not a
  // link, not a folder); whether it was. Never throws.
  bool remove(const std::string& name) const noexcept;

 private:
  explicit HeldFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace base
