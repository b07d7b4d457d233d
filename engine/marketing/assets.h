#pragma once
// Media references of scenes, clips and tracks turned into files for a render.
// A project's own "assets" folder always wins: stored absolute paths go stale
// when a project is duplicated or the data folder moves, and a library file is
// read where the library keeps it, never where it was uploaded from.
#include <filesystem>
#include <optional>
#include <string>

#include "base/errors.h"

namespace marketing {

namespace fs = std::filesystem;

// A referenced file that is not there; what() names the reference and the
// place looked at.
Q_ERROR(FileNotFoundError, base::Error);

// The project's copy of `stored_ref`: "<project folder>/assets/<last path
// component of stored_ref>", the project folder being the parent of `work`.
// Throws FileNotFoundError "project asset '{stored_ref}' not found at {path}
// (resolved by filename against this project's own assets dir)" when that is
// not a regular file.
fs::path resolve_project_asset(const fs::path& work, const std::string& stored_ref);

// The best file for a stored reference (surrounding blanks ignored): with
// `work`, the project's copy when it is a regular file; else the reference
// itself, a relative one under pellowin_core::PROJECT_DIR(). Never fails:
// the path returned may not exist (the empty path for an empty reference),
// and the caller names it in its own error.
fs::path resolve_media_asset(const std::optional<std::string>& stored_ref,
                             const std::optional<fs::path>& work = std::nullopt);

struct LibraryMediaFile {
  fs::path path;
  std::string content_hash;  // what cache keys record for library media
  bool operator==(const LibraryMediaFile&) const = default;
};

// The file of media-library asset `asset_id`, read from the engine database
// (server::DB_PATH()) on a connection of its own. Throws FileNotFoundError
// "Media library asset not found: {asset_id}" without a row,
// base::ValueError "Media library asset {asset_id} is not a {expected_type}"
// for another media type, FileNotFoundError "Media library file not found:
// {asset_id}" when its stored file is not a regular file.
LibraryMediaFile resolve_library_media_asset(const std::string& asset_id, const std::string& expected_type);

// The text at dotted settings key `setting_key` ("render.output_root"); the
// empty text for a value that is not text, a missing key or settings that
// cannot be read. Never throws.
std::string _global_asset_default(const std::string& setting_key);

}  // namespace marketing
