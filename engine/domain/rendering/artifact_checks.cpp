/*
 * Decides whether a finished media, image, caption or JSON file is usable and answers with a flag
 * and a reason. Media files are judged by what ffprobe reports, images by decoding them, and
 * caption and JSON files by reading them as UTF-8 text and checking their structure. Checks stop
 * at the first failure, so the reason names that one alone.
 */
#include "domain/rendering/artifact_checks.h"

#include <stb_image.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/media_probe.h"

namespace domain::rendering {

namespace fs = std::filesystem;

namespace {

std::string rejected(const std::string& what, const base::ProcessResult& run) {
  const std::string detail = base::trim(run.error);
  return detail.empty() ? what : what + ": " + detail;
}

// Expects one codec type per line: "video\naudio\n" gives {"video", "audio"}. A file with several
// streams of a kind yields repeats, which do no harm to has().
std::vector<std::string> stream_types(const std::string& output) {
  std::vector<std::string> types;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::string type = base::trim(line);
    if (!type.empty()) types.push_back(std::move(type));
  }
  return types;
}

bool has(const std::vector<std::string>& types, std::string_view type) {
  for (const auto& t : types) {
    if (t == type) return true;
  }
  return false;
}

// The whole file as bytes; nullopt with the system's error text otherwise.
std::optional<std::string> read_bytes(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Looks at the input stream and not at the buffer, since copying an empty file sets the buffer's
  // fail bit. An empty file therefore returns an empty string and no error.
  if (in.bad()) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return buffer.str();
}

// The file as UTF-8 text without a leading byte-order mark; nullopt with an
// error text when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8(const fs::path& path, std::string& error) {
  std::error_code ec;
  // Opening a directory for reading can succeed and fail later with a less clear message, so it is
  // ruled out first.
  if (fs::is_directory(path, ec)) {
    error = "Is a directory";
    return std::nullopt;
  }
  auto bytes = read_bytes(path, error);
  if (!bytes) return std::nullopt;
  // Replacing a bad sequence changes the text, so any difference means the file was not valid
  // UTF-8.
  if (base::utf8_replace_invalid(*bytes) != *bytes) {
    error = "invalid UTF-8";
    return std::nullopt;
  }
  // Left in place, the mark would stand before the first cue's number and is_index_line would
  // refuse that line.
  if (bytes->rfind("\xEF\xBB\xBF", 0) == 0) bytes->erase(0, 3);
  return bytes;
}

bool is_blank(std::string_view line) { return base::trim_view(line).empty(); }

// Digits with optional blanks around them: " 12 " passes, "12a" and an empty line do not. For a
// line of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, which leaves an empty core.
bool is_index_line(std::string_view line) {
  const auto core = line.substr(0, line.find_last_not_of(" \t") + 1);
  const auto start = core.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  for (char c : core.substr(start)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "HH:MM:SS,mmm" at `pos`; advances past it.
bool read_srt_time(std::string_view line, size_t& pos) {
  static constexpr std::string_view shape = "00:00:00,000";
  if (line.size() < pos + shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = line[pos + i];
    // A '0' in the shape stands for any digit, other characters must match exactly. Ranges are not
    // checked, so "99:99:99,999" has a valid form. `pos` moves only after a full match.
    if (shape[i] == '0' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  pos += shape.size();
  return true;
}

size_t skip_blanks(std::string_view line, size_t pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  return pos;
}

// Start, at least one blank, "-->", at least one blank, end; anything may follow.
bool is_timing_line(std::string_view line) {
  // For "00:00:01,000 --> 00:00:02,500" the first time ends at 12, the arrow starts at 13 and ends
  // at 16, and the second time is read from 17.
  size_t pos = 0;
  if (!read_srt_time(line, pos)) return false;
  size_t after = skip_blanks(line, pos);
  if (after == pos || line.substr(after, 3) != "-->") return false;
  pos = after + 3;
  after = skip_blanks(line, pos);
  if (after == pos) return false;
  return read_srt_time(line, after);
}

bool has_valid_cue(const std::string& text) {
  std::vector<std::string_view> lines;
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {  // "\r\n" and lone "\r" end lines too
    if (text[i] == '\r') {
      normal.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal.push_back(text[i]);
    }
  }
  // The views in `lines` point into `normal`, so it must not change from here on.
  std::string_view rest = normal;
  while (true) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // One complete cue is enough: number, timing and a non-blank text line in a row. Writing i + 2 <
  // size() avoids the wrap-around that size() - 2 would have with fewer than two lines.
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    if (is_index_line(lines[i]) && is_timing_line(lines[i + 1]) && !is_blank(lines[i + 2])) return true;
  }
  return false;
}

}  // namespace

// Existence and size are checked before ffprobe is started. An exception from the probe is turned
// into a rejection, so a tool that cannot run makes the file invalid.
Validation validate_media_artifact(const fs::path& path, bool require_video, bool require_audio,
                                   bool require_positive_duration) {
  if (!is_complete_artifact(path)) return {false, "output is missing or empty"};
  try {
    const auto streams = remembered_probe(
        {"-show_entries", "stream=codec_type", "-of", "default=noprint_wrappers=1:nokey=1"}, path);
    if (streams.exit_code != 0) return {false, rejected("ffprobe rejected output", streams)};
    const auto types = stream_types(streams.output);
    if (require_video && !has(types, "video")) return {false, "output has no video stream"};
    if (require_audio && !has(types, "audio")) return {false, "output has no audio stream"};
    if (require_positive_duration) {
      const auto duration = remembered_probe(DURATION_PROBE(), path);
      if (duration.exit_code != 0) return {false, rejected("ffprobe rejected duration", duration)};
      // Text that is not a number and a number at or below zero get separate reasons; "0.0" parses
      // and is then refused as zero.
      const auto seconds = base::parse_real(duration.output);
      if (!seconds) return {false, "output duration is missing or invalid"};
      if (*seconds <= 0) return {false, "output duration is zero or negative"};
    }
  } catch (const std::exception& e) {
    return {false, std::string("ffprobe could not run: ") + e.what()};
  }
  return {true, "ok"};
}

// A video stream is not required but does not disqualify the file either, so audio with embedded
// cover art can pass.
Validation validate_audio_artifact(const fs::path& path) { return validate_media_artifact(path, false, true); }

Validation validate_image_artifact(const fs::path& path) {
  if (!is_complete_artifact(path)) return {false, "image is missing or empty"};
  // The smart pointer closes the file on every return below.
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return {false, std::string("image cannot be decoded: ") + std::strerror(errno)};
  int width = 0, height = 0, channels = 0;
  // Decodes the pixels and not just the header. The final 0 keeps the file's own number of
  // channels.
  stbi_uc* pixels = stbi_load_from_file(file.get(), &width, &height, &channels, 0);
  if (!pixels) {
    const char* why = stbi_failure_reason();
    return {false, std::string("image cannot be decoded: ") + (why ? why : "unknown format")};
  }
  stbi_image_free(pixels);
  if (width <= 0 || height <= 0) return {false, "image has no dimensions"};
  return {true, "ok"};
}

// A missing file fails in read_utf8 with the system's error text; a file of nothing but whitespace
// gets the "missing or empty" reason.
Validation validate_srt_artifact(const fs::path& path) {
  std::string error;
  const auto text = read_utf8(path, error);
  if (!text) return {false, "caption file cannot be read: " + error};
  if (is_blank(*text)) return {false, "caption file is missing or empty"};
  if (!has_valid_cue(*text)) return {false, "caption file contains no valid cue"};
  return {true, "ok"};
}

// Checks the syntax alone: a bare `null` or `3` passes, while an empty file fails in the parser.
Validation validate_json_artifact(const fs::path& path) {
  std::string error;
  const auto text = read_utf8(path, error);
  if (!text) return {false, "JSON metadata cannot be read: " + error};
  try {
    (void)nlohmann::json::parse(*text);
  } catch (const std::exception& e) {
    return {false, std::string("JSON metadata cannot be read: ") + e.what()};
  }
  return {true, "ok"};
}

}  // namespace domain::rendering
