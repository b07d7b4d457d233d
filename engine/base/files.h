#pragma once
// File helpers every package shares: atomic replacement, confined joins,
// containment and whole-file reads of small texts.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

namespace fs = std::filesystem;

// Writes `data` to a temporary sibling, flushes and syncs it, then renames it
// over `path` (parents made). Throws std::system_error on failure and leaves
// no temporary file behind.
void atomic_write(const fs::path& path, std::string_view data);

// `root` / `name` when `name` is one plain component: not empty, not absolute,
// no "/" or "\\", not "." or "..", no NUL. nullopt otherwise.
std::optional<fs::path> safe_join(const fs::path& root, const std::string& name);

// `root` joined with the archive member name `name` when every component of
// it ("/" and "\\" both separate) is a plain name: not empty, not "." or
// "..", no root, no drive mark, no NUL. nullopt otherwise. Links inside
// `root` are not looked at: callers that write also check is_within.
std::optional<fs::path> safe_member_path(const fs::path& root, const std::string& name);

// Whether `path` lies inside `root` (or is it), comparing the components of
// both canonical forms (links resolved as far as the paths exist). Never a
// string-prefix test: "/data2" is not inside "/data".
bool is_within(const fs::path& root, const fs::path& path);

// Removes `path` with everything in it, as fs::remove_all does (a link
// itself, never what it names), while another process may still write there:
// an entry that vanishes meanwhile is no fault, and a folder that gains one is
// emptied again. Nothing at `path` is nothing to do. Throws
// std::filesystem::filesystem_error when `path` is still there after some
// tries.
void remove_tree(const fs::path& path);

// Whether the regular files `a` and `b` hold the same bytes: equal sizes,
// then both read side by side in 1 MiB chunks. False when either cannot be
// read.
bool same_content(const fs::path& a, const fs::path& b);

// The longest file or folder name taken from outside (an upload's name, an
// imported project id): with a temporary or "-imp" suffix it still fits the
// file system's 255 bytes.
inline constexpr std::size_t kMaxStoredNameBytes = 200;

// Whether `text` holds a control character (bytes 0x00 to 0x1F, or 0x7F).
bool has_control_characters(std::string_view text);

// Whole content of a small text file; nullopt when it cannot be read.
std::optional<std::string> read_text(const fs::path& path);

// A new private folder in `parent` (the system's temporary folder when
// empty), named `prefix` and six random characters, removed with everything
// in it when the owner goes. Throws std::system_error when it cannot be made.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix, const fs::path& parent = {});
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace base
