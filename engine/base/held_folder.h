#pragma once
// A folder held by its open descriptor, for files that must land in the
// folder a check looked at: every file is made, renamed and removed relative
// to the descriptor, so a link or another folder put at the folder's path
// afterwards changes nothing of where they go.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

struct stat;

namespace base {

// A file's identity: its device and inode, and its status-change time (in
// ns), which no one can set: an inode freed and given to a new file at once
// is told apart.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of the file `st` describes.
FileId file_id_of(const struct stat& st);

// A regular file of a held folder, open for reading since it was reached
// through the folder: whoever reads it by `path()` (this process or a child
// it starts) reads the very file opened, whatever its name leads to later.
class HeldFile {
 public:
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  int fd() const { return fd_; }
  FileId id() const { return id_; }
  // "/proc/<this process>/fd/<descriptor>": the open file itself, for any
  // process of this user, for as long as this object lives.
  std::filesystem::path path() const;

 private:
  friend class HeldFolder;
  HeldFile(int fd, FileId id) : fd_(fd), id_(id) {}
  int fd_ = -1;
  FileId id_;
};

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

  // The names that were new when the folder was checked: each is written
  // only where nothing lies yet, or over what this object itself wrote.
  void deliver_new_only(std::set<std::string> names) { new_only_ = std::move(names); }

  // Copies the regular file `source`, with its times and permission bits,
  // into the folder as `name` (one plain file name): written to "." + name +
  // ".tmp-" + 16 hex digits there, then renamed over `name` (for a name
  // that must be new, without replacing anything: std::system_error EEXIST
  // "<name> appeared in the output folder after the render's check ..."
  // when something else lies there). Returns the delivered file, open.
  // Throws std::system_error, saying so when the folder has been removed; no
  // temporary file stays behind. Calls for one object do not overlap.
  HeldFile copy_in(const std::filesystem::path& source, const std::string& name) const;

  // Removes `name` from the folder when it is a regular file there (not a
  // link, not a folder) and, for a name that must be new, one this object
  // wrote; whether it was. Never throws.
  bool remove(const std::string& name) const noexcept;
  // Removes `name` only when it is the regular file `id`; whether it was.
  // Never throws.
  bool remove_if(const std::string& name, const FileId& id) const noexcept;

  // Opens the regular file `name` of the folder for reading, never through
  // a link. Throws std::system_error naming it: ELOOP when `name` is a
  // link, EINVAL when it is no regular file, else what the open says.
  HeldFile open_file(const std::string& name) const;
  // open_file of `path`'s name in its folder, opened now and never made.
  // Throws as open_file, or ENOENT when the folder is missing.
  static HeldFile open_file_at(const std::filesystem::path& path);

 private:
  explicit HeldFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::set<std::string> new_only_;
  // What copy_in delivered, by name.
  mutable std::map<std::string, FileId> delivered_;
};

}  // namespace base
