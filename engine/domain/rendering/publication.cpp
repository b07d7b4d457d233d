/*
 * Puts finished files in their place so that a reader does not meet a half-written one: content is
 * made under a temporary name and then moved to its destination. Claimed artifacts also get a
 * sidecar holding their key, removed before the move and written after it, so the key vouches for
 * the file beside it. Kept probe answers are carried along with the files they describe. Names of
 * temporaries follow a recognisable pattern, which lets a later sweep delete those a killed run
 * left behind.
 */
#include "domain/rendering/publication.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <system_error>

#include "base/errors.h"
#include "base/hashing.h"
#include "base/temp_names.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/media_probe.h"

namespace domain::rendering {

namespace {

void make_parent(const fs::path& path) {
  // A bare file name has an empty parent path, for which there is no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

// Gives `copy` the access and modification times of `source`.
void copy_times(const fs::path& source, const fs::path& copy) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw base::errno_error("cannot read the times of " + source.string());
  // utimensat expects the access time first and the modification time second.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, copy.c_str(), times, 0) != 0) {
    throw base::errno_error("cannot set the times of " + copy.string());
  }
}

}  // namespace

fs::path temporary_sibling(const fs::path& path) { return base::temp_sibling(path); }

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
  // Its kept probe answers go with it: they describe nothing any more.
  fs::remove(kept_probes_path(path), ec);
}

void promote_artifact(const fs::path& temporary, const fs::path& destination) {
  // An incomplete temporary is deleted and reported before the destination is touched, so an
  // earlier artifact there survives.
  if (!is_complete_artifact(temporary)) {
    remove_quietly(temporary);
    throw PublicationError("cannot promote a missing or empty artifact");
  }
  try {
    make_parent(destination);
    rename_keeping_probes(temporary, destination);
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
}

void publish_copy(const fs::path& source, const fs::path& destination, std::size_t hex_digits) {
  if (!is_complete_artifact(source)) throw PublicationError("cannot publish a missing or empty source artifact");
  make_parent(destination);
  // The copy sits in the destination's own folder, so the rename stays within one filesystem and
  // replaces the old file in a single step. With at least 16 hex digits its name also matches
  // is_temporary_name, so a leftover can be swept.
  const fs::path copy =
      destination.parent_path() / ("." + destination.filename().string() + ".tmp-" + base::random_hex(hex_digits));
  try {
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    // Set before the rename, so the destination does not appear with the time of copying.
    copy_times(source, copy);
    fs::rename(copy, destination);
  } catch (...) {
    remove_quietly(copy);
    throw;
  }
  keep_probes_of_copy(source, destination);
}

base::FileId publish_copy(const fs::path& source, const base::HeldFolder& folder, const fs::path& destination,
                          const fs::path& work) {
  if (!is_complete_artifact(source)) throw PublicationError("cannot publish a missing or empty source artifact");
  const std::string name = destination.filename().string();
  const base::HeldFile copy = folder.copy_in(source, name);
  // The probe record goes under the work folder and not beside the delivered file.
  const fs::path record = delivered_probes_path(work, name);
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  // Lives until the function returns and so spans the keep_probes_of_copy call below.
  const KeptProbesAt kept(copy.path(), record);
  keep_probes_of_copy(source, copy.path());
  return copy.id();
}

std::string delivered_line(const base::FileId& id, const std::string& name) {
  return std::string(DELIVERED_LINE) + std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" +
         std::to_string(id.changed_ns) + " " + name;
}

std::optional<base::FileId> parse_delivered_line(std::string_view line) {
  if (!line.starts_with(DELIVERED_LINE)) return std::nullopt;
  base::FileId id;
  std::istringstream in{std::string(line.substr(DELIVERED_LINE.size()))};
  char colon = 0, second = 0;
  // After the prefix, "5:77:900 clip.mp4" reads as device 5, inode 77 and change time 900. The
  // name that follows is not read or checked.
  if (!(in >> id.device >> colon >> id.inode >> second >> id.changed_ns) || colon != ':' || second != ':')
    return std::nullopt;
  return id;
}

fs::path delivered_probes_path(const fs::path& work, const std::string& name) {
  return work / "delivered" / ("." + name + ".probes.json");
}

void publish_claimed(const fs::path& temporary, const fs::path& destination, const fs::path& sidecar,
                     std::string_view key) {
  // The old key must go before the new file arrives: a run killed between the two steps then
  // leaves a file without a key, not new content under an old one. With an incomplete temporary
  // the sidecar stays, because promote_artifact will throw and the old file it describes remains.
  if (is_complete_artifact(temporary)) remove_quietly(sidecar);
  promote_artifact(temporary, destination);
  keep_probes_of(destination);
  write_sidecar_key(sidecar, key);
}

void publish_rendered(const fs::path& destination, const fs::path& sidecar, std::string_view key,
                      const std::function<void(const fs::path& temporary)>& render) {
  const fs::path temporary = temporary_sibling(destination);
  try {
    make_parent(destination);
    // The callback writes to the temporary path. If it throws, the destination and its sidecar
    // have not been touched.
    render(temporary);
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
  publish_claimed(temporary, destination, sidecar, key);
}

namespace {

// Whether `name` is "." + a temporary name + ".probes.json": the kept probe
// answers of a temporary, which outlive it when it is killed.
bool is_temporary_record(const std::string& name) {
  static constexpr std::string_view record = ".probes.json";
  if (name.size() <= record.size() + 1 || name[0] != '.' || !name.ends_with(record)) return false;
  // Strips the leading dot and the ending: "..clip.tmp-0123456789abcdef.mp4.probes.json" is judged
  // as ".clip.tmp-0123456789abcdef.mp4". The full name would fail is_temporary_name, whose suffix
  // may hold no second dot.
  return is_temporary_name(name.substr(1, name.size() - 1 - record.size()));
}

}  // namespace

bool is_temporary_name(const std::string& name) {
  static constexpr std::string_view mark = ".tmp-";
  const auto at = name.rfind(mark);
  if (at == std::string::npos) return false;
  std::size_t end = at + mark.size();
  std::size_t hex = 0;
  while (end < name.size() && std::isxdigit(static_cast<unsigned char>(name[end]))) ++end, ++hex;
  // Requiring 16 hex digits keeps an ordinary name such as "notes.tmp-1" from being taken for a
  // temporary and deleted.
  if (hex < 16) return false;
  // Nothing after the digits, or the suffix kept for the container.
  if (end == name.size()) return true;
  // A suffix is accepted only on a hidden name: ".clip.tmp-0123456789abcdef.mp4" counts, the same
  // name without its leading dot does not.
  if (name[0] != '.' || name[end] != '.') return false;
  return std::all_of(name.begin() + static_cast<long>(end) + 1, name.end(),
                     [](unsigned char c) { return std::isalnum(c); });
}

std::vector<fs::path> remove_stale_temporaries(const fs::path& folder, bool recursive) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // The request applies to the current entry alone, so it is repeated for each one before the
    // iterator advances.
    if (!recursive) it.disable_recursion_pending();
    // is_regular_file follows links, so a link to a regular file needs the second test to be
    // skipped.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    const std::string name = it->path().filename().string();
    if (!is_temporary_name(name) && !is_temporary_record(name)) continue;
    // Only files that were really removed are reported; one that cannot be deleted is passed over
    // and the sweep goes on.
    if (fs::remove(it->path(), e2)) removed.push_back(it->path());
  }
  return removed;
}

}  // namespace domain::rendering
