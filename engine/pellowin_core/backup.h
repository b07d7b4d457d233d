#pragma once
// Backups and project archives, and the directory listing that the asset
// browser and the backups router share.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellowin_core {

// One listed folder: its absolute path (links resolved), its parent (none at
// a file-system root), and the names of its sub-folders and other entries.
struct DirEntries {
  std::string path;
  std::optional<std::string> parent;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

// Lists `path` ("~" expanded; the home folder when none is given or it is not
// an existing folder) in order of lower-cased names, hidden names left out.
// With `suffixes`, only files whose lower-cased names end with one of them
// (compared in lower case) are listed. An unreadable folder lists nothing.
DirEntries list_dir(const std::optional<std::string>& path,
                    const std::optional<std::vector<std::string>>& suffixes = std::nullopt);

}  // namespace pellowin_core
