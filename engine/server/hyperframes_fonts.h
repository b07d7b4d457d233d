#pragma once
// The fonts that composition renders can use. The renderer is a headless
// Chromium that resolves families through fontconfig, not through the user's
// desktop, so fontconfig ("fc-list") is the one source: the families on
// offer, one file per family for the editor's preview, and which families a
// brand names that renders would silently replace.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/process.h"

namespace server::hyperframes_fonts {

// The installed fonts could not be verified (fc-list missing, timed out or
// failing).
Q_ERROR(FontAvailabilityError, base::Error);

// Where the user's own fonts go; fontconfig scans it.
inline constexpr const char* USER_FONT_DIR = "/usr/local/share/fonts/quorvane";
// Suffixes a browser can load, compared in lower case.
inline const std::vector<std::string> WEB_SAFE_SUFFIXES = {".otf", ".woff", ".woff2", ".ttc", ".ttf"};

// Runs fc-list with these arguments (argv[0] is "fc-list") within the time
// limit. Throws base::ProcessError when the program cannot be started.
using FcListRunner =
    std::function<base::ProcessResult(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;

// One font file as fontconfig names it.
struct FontFile {
  std::string family;  // the file's first family name, trimmed
  std::filesystem::path file;
};

// Every file fontconfig knows, in its order; empty when fc-list is missing,
// times out (20 s) or fails.
std::vector<FontFile> list_font_files(const FcListRunner& runner = {});

// One entry of the font list.
struct FontEntry {
  std::string family;
  std::string source;  // "user" when a file lies under USER_FONT_DIR, else "system"
  int files = 0;       // web-loadable files of the family
};

// The families with web-loadable files, sorted by family ignoring case.
std::vector<FontEntry> list_fonts(const FcListRunner& runner = {});

// The first web-loadable file of `family` (trimmed, any case) that exists;
// nullopt when none.
std::optional<std::filesystem::path> font_file_for_family(const std::string& family, const FcListRunner& runner = {});

// "font/ttf" for ".ttf" and ".ttc", "font/otf" for every other suffix.
std::string font_media_type(const std::filesystem::path& file);

// The installed family names in lower case ("fc-list : family", 10 s). Throws
// FontAvailabilityError "fc-list unavailable: {error}" when it cannot run or
// times out, "fc-list could not inspect the render environment" on a failed
// exit.
std::set<std::string> list_available_font_families(const FcListRunner& runner = {});

// The names (nullopt and empty ones allowed) that are not installed, trimmed,
// first spelling and order kept, each once; nothing when the installed set is
// empty. `installed` defaults to list_available_font_families, whose error
// passes up.
std::vector<std::string> check_font_availability(
    const std::vector<std::optional<std::string>>& families,
    const std::function<std::set<std::string>()>& installed = {});

}  // namespace server::hyperframes_fonts
