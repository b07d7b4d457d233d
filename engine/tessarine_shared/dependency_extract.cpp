#include "tessarine_shared/dependency_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "tessarine_shared/dependency_manifest.h"

namespace tessarine_shared {
namespace {

namespace fs = std::filesystem;
constexpr size_t DEPENDENCY_EXTRACT_CHUNK = 1048576;

[[noreturn]] void fail(const std::string& what) {
  throw AppDependencyError("dependency archive " + what + "; retry the install");
}

[[noreturn]] void unpack_error(struct archive* a) {
  const char* msg = archive_error_string(a);
  throw AppDependencyError(std::string("dependency archive could not be unpacked: ") +
                           (msg ? msg : "unknown archive error") + "; retry the install");
}

struct ReaderFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderFree>;

Reader open_reader(const fs::path& archive, bool& is_tar) {
  // Names reach here only after the manifest check; anything else is read as zip.
  auto format = archive_format(archive.filename().string()).value_or(ArchiveFormat::zip);
  is_tar = format != ArchiveFormat::zip;
  Reader a(archive_read_new());
  if (!a) throw std::bad_alloc();
  if (is_tar) {
    if (format == ArchiveFormat::tar_xz) {
      archive_read_support_filter_xz(a.get());
    } else {
      archive_read_support_filter_gzip(a.get());
    }
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip_seekable(a.get());
  }
  if (archive_read_open_filename(a.get(), archive.c_str(), DEPENDENCY_EXTRACT_CHUNK) != ARCHIVE_OK) unpack_error(a.get());
  return a;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, const char* p, size_t n, const fs::path& target) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw base::errno_error("cannot write " + target.string());
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Counts the member against the limit and writes its content (or `inline_content`
// for a zip link entry) into a new file at `target`.
void write_member(struct archive* a, struct archive_entry* entry, const fs::path& target, uint64_t& total,
                  uint64_t limit, const char* inline_content) {
  auto add = [&](uint64_t n) {
    if (n > limit - total) fail("exceeds its declared install size");
    total += n;
  };
  uint64_t declared = archive_entry_size_is_set(entry) ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
  if (inline_content) declared = 0;
  add(declared);
  fs::create_directories(target.parent_path());
  // Replace whatever is there without writing through it: a file of an
  // earlier member may share its inode with a hard link.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    throw base::errno_error("cannot replace " + target.string());
  }
  Fd out;
  out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.fd < 0) throw base::errno_error("cannot create " + target.string());
  uint64_t written = 0;
  if (inline_content) {
    size_t n = std::char_traits<char>::length(inline_content);
    add(n);
    write_all(out.fd, inline_content, n, target);
  } else {
    std::vector<char> buf(DEPENDENCY_EXTRACT_CHUNK);
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n == ARCHIVE_FATAL) unpack_error(a);
      if (n < 0) fail("could not be read");
      // A member may carry more than its header says; the limit counts what lands on disk.
      uint64_t beyond = written + n > declared ? written + n - std::max(written, declared) : 0;
      if (beyond) add(beyond);
      write_all(out.fd, buf.data(), static_cast<size_t>(n), target);
      written += static_cast<uint64_t>(n);
    }
  }
  // Keep the execute bit (tools must run) and nothing else: no setuid,
  // setgid or sticky bit from an archive.
  mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
  if (::fchmod(out.fd, mode) != 0 || ::close(std::exchange(out.fd, -1)) != 0) {
    throw base::errno_error("cannot finish " + target.string());
  }
}

bool is_plain_file(const fs::path& p) {
  auto st = fs::symlink_status(p);
  return fs::is_regular_file(st);
}

// Makes the hard links set aside, in passes, so a link may precede its target.
void make_hard_links(std::vector<std::pair<fs::path, fs::path>> pending) {
  while (!pending.empty()) {
    std::vector<std::pair<fs::path, fs::path>> left;
    bool progress = false;
    for (auto& [link, target] : pending) {
      if (!fs::exists(fs::symlink_status(target))) {
        left.emplace_back(link, target);
        continue;
      }
      try {
        fs::create_directories(link.parent_path());
        if (fs::exists(fs::symlink_status(link))) {
          if (!is_plain_file(link) || !is_plain_file(target)) fail("contains an unsafe hardlink");
          if (fs::equivalent(link, target)) {
            progress = true;
            continue;
          }
          fs::remove(link);
        }
        fs::create_hard_link(target, link);
        progress = true;
      } catch (const std::filesystem::filesystem_error&) {
        fail("hardlink could not be reconstructed");
      }
    }
    if (!left.empty() && !progress) fail("contains an unsafe hardlink");
    pending = std::move(left);
  }
}

}  // namespace

namespace detail {

fs::path _safe_member(const std::string& name, const fs::path& destination) {
  auto target = base::safe_member_path(destination, name);
  if (!target) fail("contains an unsafe path");
  return *target;
}

// Unpacks every member; a file-system failure is left to the caller.
static void extract_members(const fs::path& archive, const fs::path& destination, uint64_t limit) {
  bool is_tar = false;
  Reader a = open_reader(archive, is_tar);
  uint64_t total = 0;
  std::vector<std::pair<fs::path, fs::path>> hard_links;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) unpack_error(a.get());
    const char* raw = archive_entry_pathname(entry);
    if (!raw) fail("contains an unsafe path");
    std::string name = raw;
    auto type = archive_entry_filetype(entry);
    bool is_dir = type == AE_IFDIR;
    // Folders are stored as "name/"; the slash is not an empty component.
    if (is_dir) {
      while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    }
    fs::path target = _safe_member(name, destination);
    if (!is_tar) {
      if (is_dir) {
        fs::create_directories(target);
      } else {
        // Zip entries are never links: a link entry is written as the file it stores.
        const char* link_text = type == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
        write_member(a.get(), entry, target, total, limit, type == AE_IFLNK ? (link_text ? link_text : "") : nullptr);
      }
      continue;
    }
    if (type == AE_IFLNK) fail("contains a symbolic link");
    if (const char* link = archive_entry_hardlink(entry)) {
      hard_links.emplace_back(target, _safe_member(link, destination));
      continue;
    }
    if (is_dir) {
      fs::create_directories(target);
      continue;
    }
    if (type != AE_IFREG) fail("contains an unsupported entry");
    write_member(a.get(), entry, target, total, limit, nullptr);
  }
  make_hard_links(std::move(hard_links));
}

void _extract_archive(const fs::path& archive, const fs::path& destination, uint64_t limit) {
  try {
    extract_members(archive, destination, limit);
  } catch (const std::system_error& e) {
    // Members that cannot coexist (a file and a folder of one name) or a name
    // the file system refuses make a bad archive. The reason names no path:
    // the staging folder is the installer's own business.
    throw AppDependencyError("dependency archive could not be unpacked: " + e.code().message() +
                             "; retry the install");
  }
}

}  // namespace detail
}  // namespace tessarine_shared
