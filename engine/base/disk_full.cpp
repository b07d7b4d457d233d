/*
 * Recognises errors that mean a full disk and words the message shown for them. Detection goes
 * from the exception's type to its error code and last to its text, so errors that carry only a
 * message are still found.
 */
#include "base/disk_full.h"

#include <system_error>

namespace base {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDiskFullWords[] = {"No space left on device", "database or disk is full"};

}  // namespace

std::size_t find_disk_full_words(std::string_view text) {
  for (std::string_view words : kDiskFullWords) {
    // The phrases are tried in listed order, so when both occur the result is the position of the
    // first listed one, not the earliest in the text.
    if (const std::size_t at = text.find(words); at != std::string_view::npos) return at;
  }
  return std::string_view::npos;
}

bool is_disk_full(const std::exception& e) {
  if (dynamic_cast<const DiskFullError*>(&e)) return true;
  if (const auto* system = dynamic_cast<const std::system_error*>(&e); system && system->code() == std::errc::no_space_on_device)
    return true;
  return find_disk_full_words(e.what()) != std::string_view::npos;
}

std::string disk_full_text(const fs::path& folder, std::string_view retry) {
  std::string text = "The disk is full: no space was left to write";
  if (folder.empty()) return text + ". Free some disk space and " + std::string(retry) + ".";
  text += " in " + folder.string();
  std::error_code ec;
  // The folder may be gone with the partial files written into it; its
  // nearest existing parent is on the same disk.
  fs::path probe = folder;
  while (!probe.empty() && !fs::exists(probe, ec) && probe != probe.root_path()) probe = probe.parent_path();
  // A relative folder with no existing part leaves `probe` empty; asking about the folder itself
  // then fails, and the figure is left out.
  const auto space = fs::space(probe.empty() ? folder : probe, ec);
  if (!ec) text += " (" + std::to_string(space.available / (1024 * 1024)) + " MB free now)";
  return text + ". Free some disk space there and " + std::string(retry) + ".";
}

}  // namespace base
