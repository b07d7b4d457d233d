/*
 * Asks fc-list which fonts are installed and answers in two ways. list_font_files gives one record
 * per file and feeds list_fonts and font_file_for_family; there a failed run simply means no
 * fonts. list_available_font_families gives a set of lower-case names for check_font_availability
 * and throws on failure, so a failed look-up is not mistaken for an answer. No result is cached
 * here; the only shared state is the default runner, guarded by a mutex.
 */
#include "server/hyperframes_fonts.h"

#include <algorithm>
#include <mutex>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "server/hyperframes_fonts_testing.h"

namespace server::hyperframes_fonts {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex runner_mutex;
FcListRunner default_runner;  // empty: the real fc-list

base::ProcessResult run_fc_list(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  base::ProcessSpec spec;
  spec.argv = argv;
  // Keeps fontconfig's warnings out of the output, where they would be parsed as font lines.
  spec.merge_stderr = false;
  return base::run_process(spec, timeout);
}

FcListRunner runner_or_default(const FcListRunner& runner) {
  if (runner) return runner;
  std::lock_guard lock(runner_mutex);
  // Returns a copy, so the lock covers only the copying and is not held while fc-list runs.
  return default_runner ? default_runner : FcListRunner(run_fc_list);
}

std::string lower_suffix(const fs::path& file) { return base::ascii_lower(file.extension().string()); }

bool web_loadable(const fs::path& file) {
  const std::string suffix = lower_suffix(file);
  return std::find(WEB_SAFE_SUFFIXES.begin(), WEB_SAFE_SUFFIXES.end(), suffix) != WEB_SAFE_SUFFIXES.end();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

namespace testing {
void set_default_runner(FcListRunner runner) {
  std::lock_guard lock(runner_mutex);
  default_runner = std::move(runner);
}
}  // namespace testing

std::vector<FontFile> list_font_files(const FcListRunner& runner) {
  base::ProcessResult result;
  try {
    // The backslash escapes are fontconfig's own: passed as written.
    result = runner_or_default(runner)({"fc-list", "--format", "%{family[0]}\\t%{file}\\n"}, 20s);
  } catch (const std::exception&) {
    return {};
  }
  if (result.timed_out || result.exit_code != 0) return {};
  std::vector<FontFile> files;
  for (const auto& line : lines_of(result.output)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string family = base::trim(line.substr(0, tab));
    // The path is taken as it stands, since spaces can be part of a file name; only the family is
    // trimmed. "Inter\t/fonts/a b.otf" gives "Inter" and "/fonts/a b.otf".
    std::string file = line.substr(tab + 1);
    if (family.empty() || file.empty()) continue;
    files.push_back({std::move(family), fs::path(file)});
  }
  return files;
}

std::vector<FontEntry> list_fonts(const FcListRunner& runner) {
  std::vector<FontEntry> entries;
  for (const auto& font : list_font_files(runner)) {
    if (!web_loadable(font.file)) continue;
    // Families are matched by exact spelling here, so "Inter" and "inter" make two entries, while
    // font_file_for_family ignores case.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const FontEntry& e) { return e.family == font.family; });
    // insert may move the vector's storage, so its returned iterator is the one to go on with.
    if (it == entries.end()) it = entries.insert(entries.end(), FontEntry{font.family, "system", 0});
    ++it->files;
    // One file in the user folder is enough: later system files of the family raise the count but
    // leave the source at "user".
    if (base::is_within(USER_FONT_DIR, font.file)) it->source = "user";
  }
  // The stable sort keeps fontconfig's order between families that differ only in case.
  std::stable_sort(entries.begin(), entries.end(), [](const FontEntry& a, const FontEntry& b) {
    return base::ascii_lower(a.family) < base::ascii_lower(b.family);
  });
  return entries;
}

std::optional<fs::path> font_file_for_family(const std::string& family, const FcListRunner& runner) {
  const std::string wanted = base::ascii_lower(base::trim(family));
  for (const auto& font : list_font_files(runner)) {
    if (base::ascii_lower(font.family) != wanted || !web_loadable(font.file)) continue;
    std::error_code ec;
    // A listed file may be gone by now, in which case the search moves on to the family's next
    // file. With the error code, a path that cannot be examined counts as no file instead of
    // throwing.
    if (fs::is_regular_file(font.file, ec)) return font.file;
  }
  return std::nullopt;
}

std::string font_media_type(const fs::path& file) {
  const std::string suffix = lower_suffix(file);
  return suffix == ".ttf" || suffix == ".ttc" ? "font/ttf" : "font/otf";
}

std::set<std::string> list_available_font_families(const FcListRunner& runner) {
  base::ProcessResult result;
  try {
    result = runner_or_default(runner)({"fc-list", ":", "family"}, 10s);
  } catch (const std::exception& e) {
    throw FontAvailabilityError(std::string("fc-list unavailable: ") + e.what());
  }
  if (result.timed_out) throw FontAvailabilityError("fc-list unavailable: timed out after 10 seconds");
  if (result.exit_code != 0) throw FontAvailabilityError("fc-list could not inspect the render environment");
  std::set<std::string> families;
  for (const auto& line : lines_of(result.output)) {
    // One line can hold several names of the same font: "Noto Sans,Noto Sans Light" adds both in
    // lower case, and the set absorbs repeats from other files.
    std::istringstream names(line);
    for (std::string name; std::getline(names, name, ',');) {
      std::string lowered = base::ascii_lower(base::trim(name));
      if (!lowered.empty()) families.insert(std::move(lowered));
    }
  }
  return families;
}

std::vector<std::string> check_font_availability(const std::vector<std::optional<std::string>>& families,
                                                 const std::function<std::set<std::string>()>& installed) {
  const std::set<std::string> known = installed ? installed() : list_available_font_families();
  std::vector<std::string> missing;
  // Against an empty set every name would come out as missing, so nothing is reported instead.
  if (known.empty()) return missing;
  std::set<std::string> seen;
  for (const auto& name : families) {
    if (!name || name->empty()) continue;
    const std::string trimmed = base::trim(*name);
    const std::string lowered = base::ascii_lower(trimmed);
    // Repeats are found by the lowered name but reported in the first spelling: "Foo", "foo " and
    // "Inter" with only "inter" installed give just "Foo".
    if (!seen.insert(lowered).second) continue;
    if (!known.count(lowered)) missing.push_back(trimmed);
  }
  return missing;
}

}  // namespace server::hyperframes_fonts
