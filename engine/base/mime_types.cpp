/*
 * Looks up extensions and MIME types by scanning two lists of pairs in order, the built-in one
 * first. Both lists hold lower-case text, so a query is lowered before it is compared.
 */
#include "base/mime_types.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/text.h"

namespace base {

namespace {

using Table = std::vector<std::pair<std::string, std::string>>;  // (type, ".ext"), preferred first

// Order decides between duplicates: "image/jpeg" gives ".jpg", its first row, and ".wav" gives
// "audio/wav", not "audio/x-wav".
const Table& builtin() {
  static const Table table = {
      {"image/png", ".png"},        {"image/jpeg", ".jpg"},       {"image/jpeg", ".jpeg"},
      {"image/gif", ".gif"},        {"image/webp", ".webp"},      {"image/svg+xml", ".svg"},
      {"image/bmp", ".bmp"},        {"image/tiff", ".tiff"},      {"image/avif", ".avif"},
      {"image/x-icon", ".ico"},     {"video/mp4", ".mp4"},        {"video/quicktime", ".mov"},
      {"video/webm", ".webm"},      {"video/x-matroska", ".mkv"}, {"video/x-msvideo", ".avi"},
      {"video/mpeg", ".mpeg"},      {"audio/wav", ".wav"},        {"audio/x-wav", ".wav"},
      {"audio/mpeg", ".mp3"},       {"audio/mp4", ".m4a"},        {"audio/aac", ".aac"},
      {"audio/ogg", ".ogg"},        {"audio/opus", ".opus"},      {"audio/flac", ".flac"},
      {"audio/x-flac", ".flac"},    {"audio/webm", ".weba"},      {"application/json", ".json"},
      {"text/plain", ".txt"},       {"application/pdf", ".pdf"},
  };
  return table;
}

// "type ext ext ..." lines; '#' starts a comment.
const Table& system_table() {
  // Filled once, on the first call; a file that cannot be opened leaves the table empty.
  static const Table table = [] {
    Table out;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      // "text/html html htm # web" yields (text/html, .html) and (text/html, .htm). A line without
      // '#' is kept whole, since find then returns npos.
      line = line.substr(0, line.find('#'));
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      type = ascii_lower(type);
      while (words >> ext) out.emplace_back(type, "." + ascii_lower(ext));
    }
    return out;
  }();
  return table;
}

}  // namespace

std::optional<std::string> extension_for_mime(const std::string& mime_type) {
  const std::string type = ascii_lower(trim(mime_type));
  // Naming both tables here builds both, so the first lookup reads the system file even when a
  // built-in row matches.
  for (const Table* table : {&builtin(), &system_table()})
    for (const auto& [t, ext] : *table)
      if (t == type) return ext;
  return std::nullopt;
}

std::optional<std::string> mime_for_filename(const std::string& filename) {
  const std::string suffix = ascii_lower(std::filesystem::path(filename).extension().string());
  // "name" has no suffix and "name." has only the dot; neither can match. "a.tar.gz" is looked up
  // as ".gz".
  if (suffix.size() < 2) return std::nullopt;
  for (const Table* table : {&builtin(), &system_table()})
    for (const auto& [type, ext] : *table)
      if (ext == suffix) return type;
  return std::nullopt;
}

}  // namespace base
