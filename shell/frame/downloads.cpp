#include "frame/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMostNameBytes = 200;
constexpr int kMostCopies = 10000;

bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// The longest head of `text` of at most `bytes` that ends at a character.
std::string_view utf8_head(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Renames `from` to `to` unless a file (or a link, even a dangling one)
// holds `to`: 0, else -1 with errno (EEXIST when it is taken). A file system
// without the no-replace rename gets a hard link and an unlink, which fail
// on a taken name just the same.
int rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// The first of `candidate(0)`, `candidate(1)`, ... (at most `most`) that
// `take` claims; taking fails with EEXIST on a name already held, and any
// other error ends the search with it.
template <class Candidate, class Take>
ReservedDownload first_free(int most, Candidate candidate, Take take) {
  ReservedDownload out;
  for (int i = 0; i < most; ++i) {
    const fs::path file = candidate(i);
    if (take(file)) {
      out.file = file;
      return out;
    }
    if (errno != EEXIST) {
      out.error = std::error_code(errno, std::generic_category());
      return out;
    }
  }
  out.error = std::make_error_code(std::errc::file_exists);
  return out;
}

// "stem" and ".ext" of a cleaned name; a name that is all extension
// (".mp4" cannot be, leading dots are gone) or has none keeps it whole.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

bool downloadable_url(std::string_view url) {
  return starts_with(url, "http://127.0.0.1:8765/") || starts_with(url, "http://localhost:8765/") ||
         starts_with(url, "blob:") || starts_with(url, "data:");
}

std::string download_file_name(std::string_view name) {
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string clean;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) clean.push_back(c);
  }
  const auto first = clean.find_first_not_of(". ");
  clean = first == std::string::npos ? "" : clean.substr(first);
  while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.')) clean.pop_back();
  if (clean.empty()) return "download";
  if (clean.size() > kMostNameBytes) {
    auto [stem, extension] = split_extension(clean);
    if (extension.size() >= kMostNameBytes / 2) extension.clear();
    clean = std::string(utf8_head(stem, kMostNameBytes - extension.size())) + extension;
  }
  return clean;
}

ReservedDownload temporary_download(const fs::path& folder, std::string_view name) {
  ReservedDownload out;
  fs::create_directories(folder, out.error);
  if (out.error) return out;
  std::random_device random;
  const std::string clean = download_file_name(name);
  return first_free(
      100,
      [&](int) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
        return folder / ("." + clean + "." + tag + ".part");
      },
      [](const fs::path& file) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      });
}

ReservedDownload keep_download(const fs::path& temporary, const fs::path& folder, std::string_view name) {
  const auto [stem, extension] = split_extension(download_file_name(name));
  return first_free(
      kMostCopies,
      [&](int copy) {
        return folder / (copy == 0 ? stem + extension : stem + " (" + std::to_string(copy + 1) + ")" + extension);
      },
      [&](const fs::path& file) { return rename_without_replacing(temporary, file) == 0; });
}

}  // namespace shell
