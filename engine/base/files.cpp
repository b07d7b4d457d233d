/*
 * Replaces files whole, turns names from outside into paths under a root, and removes, compares
 * and reads what is on disk. A replacement writes a temporary sibling, syncs it, renames it and
 * then syncs the parent folder, in that order. The two joins judge the text of a name alone, while
 * is_within asks the disk where links lead. Failed writes and removals throw; refused names and
 * unreadable files come back as nullopt or false.
 */
#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace base {
namespace {

// The generator is seeded once per thread, so threads share no state and need no lock. A value of
// 255 gives 00000000000000ff: 16 digits and the closing NUL fit the 24 bytes.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Syncs the folder itself, so the rename that put a new name in it survives
// a power cut.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw errno_error("cannot open " + folder.string());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw errno_error("cannot sync " + folder.string(), err);
}

}  // namespace

void atomic_write(const fs::path& path, std::string_view data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp-" + random_suffix();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw errno_error("cannot create " + tmp.string());
  // Reads errno before the clean-up calls can change it, and sees fd by reference, so a descriptor
  // already given up (-1) is not closed twice.
  auto fail = [&](const std::string& what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw errno_error(what, err);
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + tmp.string());
    }
    // write may take less than asked: of 10 bytes with 4 taken, the next turn starts at byte 4
    // with 6 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The content reaches the disk before the name does: a power cut leaves the
  // old file or the new one, never an empty one.
  if (::fsync(fd) != 0) fail("cannot sync " + tmp.string());
  if (::close(std::exchange(fd, -1)) != 0) fail("cannot sync " + tmp.string());
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace " + path.string());
  // A throw from here comes after the rename: path already holds the new data.
  sync_folder(path.parent_path());
}

std::optional<fs::path> safe_join(const fs::path& root, const std::string& name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The length 3 brings the NUL into the set; without it the text would end before that byte.
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return std::nullopt;
  if (fs::path(name).is_absolute()) return std::nullopt;
  return root / name;
}

std::optional<fs::path> safe_member_path(const fs::path& root, const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  if (name.find('\0') != std::string::npos) return std::nullopt;
  fs::path target = root;
  size_t start = 0;
  for (;;) {
    size_t end = name.find_first_of("/\\", start);
    std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty part means a doubled or trailing separator: a\b/c gives root/a/b/c, while a//b and
    // a/ are refused.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    target /= part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return target;
}

bool is_within(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  auto ri = r.begin(), pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator of the root
    // With root /data, the path /data2/x fails at the second component.
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

void remove_tree(const fs::path& path) {
  // remove_all lists a folder and then removes what it listed: a writer's
  // rename between the two is ENOENT, and a file made after the listing
  // leaves the folder not empty. Each pass removes what is there now.
  constexpr int kTries = 50;
  std::error_code ec;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    ec.clear();
    fs::remove_all(path, ec);
    std::error_code gone;
    // This look decides, not ec; symlink_status keeps a dangling link from passing as gone.
    if (fs::symlink_status(path, gone).type() == fs::file_type::not_found) return;
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty) break;
    // Waits 1, 2, up to 10 ms, then 10 ms each time: 455 ms over all 50 tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt + 1, 10)));
  }
  // ec is clear when the last pass met no error yet something lies there again.
  throw fs::filesystem_error("cannot remove", path, ec ? ec : std::make_error_code(std::errc::directory_not_empty));
}

bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size = fs::file_size(a, ec);
  if (ec || fs::file_size(b, ec) != size || ec) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  if (!in_a || !in_b) return false;
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> chunk_a(kChunk), chunk_b(kChunk);
  for (;;) {
    in_a.read(chunk_a.data(), kChunk);
    in_b.read(chunk_b.data(), kChunk);
    const auto got = in_a.gcount();
    if (got != in_b.gcount() || !std::equal(chunk_a.begin(), chunk_a.begin() + got, chunk_b.begin())) return false;
    // A file of exactly 1 MiB fills the first chunk and gives 0 bytes on the second pass, which
    // ends here. eof on both tells a true end from a read error.
    if (got < static_cast<std::streamsize>(kChunk)) return in_a.eof() && in_b.eof();
  }
}

bool has_control_characters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // As a signed char, a byte from 0x80 up would be negative and count as below 0x20, so UTF-8
    // text would be refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets the failbit of ss here; str() still gives an empty text, not nullopt.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

TempFolder::TempFolder(const std::string& prefix, const fs::path& parent) {
  std::error_code ec;
  fs::path base_dir = parent.empty() ? fs::temp_directory_path(ec) : parent;
  if (ec) base_dir = "/tmp";
  std::string pattern = (base_dir / (prefix + "XXXXXX")).string();
  // mkdtemp writes over the Xs in place, so pattern is the folder's real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace base
