#pragma once
// Unpacking dependency archives (tar.gz, tgz, tar.xz, zip) with strict member
// checks and a size limit.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tessarine_shared::detail {

// The member's target inside `destination`. Throws "dependency archive
// contains an unsafe path; retry the install" for an absolute name, a drive
// mark, or an empty, "." or ".." component ("/" and "\" both separate).
std::filesystem::path _safe_member(const std::string& name, const std::filesystem::path& destination);

// Unpacks `archive` (its file name tells the format) into `destination`.
// Files get 0755 when any execute bit was set, else 0644, and are created
// without following links. Throws AppDependencyError when a member is unsafe,
// a symbolic link, not a file or folder, or when the files add up to more
// than `limit` bytes; a damaged archive, or members that cannot all be
// written (a file and a folder of one name, a name too long for the file
// system), give "dependency archive could not be unpacked: ...".
void _extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                      uint64_t limit);

}  // namespace tessarine_shared::detail
