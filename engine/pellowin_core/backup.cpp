/*
 * Lists one folder for a browser: picks the folder, reads its visible names, sorts them and parts
 * them into folders and files. Failures of the file-system queries go to error codes and lead to a
 * fallback or an empty listing.
 */
#include "pellowin_core/backup.h"

#include <algorithm>

#include "base/env.h"
#include "base/text.h"
#include "pellowin_core/paths.h"

namespace pellowin_core {

namespace fs = std::filesystem;

namespace {

// Compares exactly, so both sides must already be in lower case.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

DirEntries list_dir(const std::optional<std::string>& path, const std::optional<std::vector<std::string>>& suffixes) {
  std::vector<std::string> wanted;
  // An empty suffix list leaves `wanted` empty and so filters nothing, just like no list.
  if (suffixes)
    for (const auto& s : *suffixes) wanted.push_back(base::ascii_lower(s));

  const fs::path home = base::env::expand_user("~");
  fs::path base_dir = path && !path->empty() ? base::env::expand_user(*path) : home;
  std::error_code ec;
  if (!fs::is_directory(base_dir, ec)) base_dir = home;
  fs::path resolved = fs::canonical(base_dir, ec);
  if (ec) resolved = fs::absolute(base_dir, ec).lexically_normal();

  DirEntries out;
  out.path = resolved.string();
  // A root is its own parent_path, which is how it is recognised.
  if (resolved != resolved.parent_path()) out.parent = resolved.parent_path().string();

  std::vector<std::pair<std::string, std::string>> names;  // lower-cased, as stored
  fs::directory_iterator it(resolved, ec), end;
  // A failed increment ends the loop with ec set, and the names read so far are then dropped.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    names.emplace_back(base::ascii_lower(name), name);
  }
  if (ec) return out;  // unreadable (or vanished) folder: nothing listed
  // Names equal in lower case fall back to the stored spelling, so "A.txt" comes before "a.txt" on
  // each run.
  std::sort(names.begin(), names.end());
  for (const auto& [lower, name] : names) {
    // An entry whose type cannot be read is treated as a file instead of ending the listing.
    std::error_code type_ec;
    if (fs::is_directory(resolved / name, type_ec)) {
      out.dirs.push_back(name);
    } else if (wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& s) { return ends_with(lower, s); })) {
      out.files.push_back(name);
    }
  }
  return out;
}

}  // namespace pellowin_core
