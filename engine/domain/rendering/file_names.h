#pragma once
// Ids from the project document (scenes, clips, tracks) become file and folder
// names inside a work folder; this is the one guard that keeps them there.
#include <string>

namespace domain::rendering {

// `id` when it can stand as one file name inside a folder: not empty, not "."
// or "..", no "/", "\" or NUL, no other control character, and at most
// base::kMaxStoredNameBytes bytes, which leaves room for the prefixes and
// suffixes the render adds within the file system's 255. Otherwise throws
// base::ValueError "not a usable file name: " followed by the id.
std::string usable_file_name(const std::string& id);

}  // namespace domain::rendering
