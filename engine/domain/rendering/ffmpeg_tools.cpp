/*
 * Helpers shared by the code that runs ffmpeg: turning failed runs into short error messages,
 * finding an ffmpeg that has the needed filters, and checking or escaping values before they enter
 * a filter graph. Finding the program asks it for its filter list and remembers successful answers
 * in a small table guarded by a mutex. The value checks throw before any command is built, while
 * the escaping covers free text that cannot be checked against a list.
 */
#include "domain/rendering/ffmpeg_tools.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <set>
#include <sstream>
#include <system_error>

#include "base/media_tools.h"
#include "base/text.h"
#include "domain/timeline/transitions.h"

namespace domain::rendering {

namespace fs = std::filesystem;

// Walks back from the end one UTF-8 character at a time, so the cut never splits a well-formed
// one. For "aé" and a limit of 1, the first step goes from byte 3 back to byte 1, the second meets
// the limit, and "é" is returned.
std::string tail_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t pos = text.size();
  while (pos > 0) {
    // Step back over continuation bytes to the start of one character.
    std::size_t start = pos - 1;
    // A UTF-8 character has at most four bytes; the bound keeps a run of stray continuation bytes
    // in broken output from counting as one huge character.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && pos - start < 4) {
      --start;
    }
    if (chars == max_chars) break;
    ++chars;
    pos = start;
  }
  return std::string(text.substr(pos));
}

void run_cmd(const Argv& command, const std::string& label) { check_cmd(default_capture_runner()(command), label); }

void check_cmd(const base::ProcessResult& result, const std::string& label) {
  if (result.exit_code == 0) return;
  throw CommandFailed(label + " failed (exit " + std::to_string(result.exit_code) + "):\n" +
                      tail_chars(result.error));
}

// A program that cannot start, exits non-zero or takes longer than 15 seconds counts as lacking
// the filters; no exception for it reaches the caller. An empty list is true without running
// anything.
bool supports_filters(const fs::path& program, const std::vector<std::string>& filters) {
  if (filters.empty()) return true;
  base::ProcessSpec spec;
  spec.argv = {program.string(), "-hide_banner", "-filters"};
  // Standard error stays apart, so that warnings cannot mix with the table parsed below.
  spec.merge_stderr = false;
  spec.new_group = false;
  base::ProcessResult result;
  try {
    result = base::run_process(spec, std::chrono::seconds(15));
  } catch (const base::ProcessError&) {
    return false;
  }
  if (result.timed_out || result.exit_code != 0) return false;
  std::set<std::string, std::less<>> names;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream columns(line);
    std::string first, second;
    // A filter's line holds its flags, then its name, so the second column is kept. The one-word
    // heading has no second column and is skipped; legend lines add only an "=", which matches no
    // filter.
    if (columns >> first >> second) names.insert(second);
  }
  return std::all_of(filters.begin(), filters.end(),
                     [&](const std::string& f) { return names.count(f) > 0; });
}

FFmpegResolver::FFmpegResolver(base::env::Lookup env, Probe probe)
    : env_(std::move(env)), probe_(std::move(probe)) {}

// The program is looked up anew on each call and its path is part of the key, so a changed
// environment is noticed. The order of the filters counts too: the same two names swapped make a
// separate entry.
fs::path FFmpegResolver::resolve(const std::vector<std::string>& required_filters) {
  const fs::path program = base::media_tool_program("ffmpeg", env_);
  auto key = std::make_pair(program.string(), required_filters);
  {
    std::lock_guard lock(mu_);
    auto it = remembered_.find(key);
    if (it != remembered_.end()) return it->second;
  }
  // The probe may start a process, so it runs without the lock. Two threads may therefore probe
  // the same key at once; emplace then keeps the first entry. Failures are not remembered, so a
  // later call probes again.
  if (probe_(program, required_filters)) {
    std::lock_guard lock(mu_);
    // Once eight entries are stored, further combinations still resolve but are probed on each
    // call.
    if (remembered_.size() < 8) remembered_.emplace(std::move(key), program);
    return program;
  }
  std::string joined;
  for (const auto& f : required_filters) joined += (joined.empty() ? "" : ", ") + f;
  throw FFmpegNotFound(
      "no ffmpeg with filter(s) " + joined +
      " was found; the caption/overlay stage cannot run. Install an ffmpeg built with "
      "libfreetype/libass (e.g. the system apt ffmpeg) or ensure the PATH-resolved ffmpeg "
      "includes the needed filters.");
}

fs::path resolve_ffmpeg(const std::vector<std::string>& required_filters) {
  // One resolver serves the whole process, so all callers share the remembered probes.
  static FFmpegResolver resolver;
  return resolver.resolve(required_filters);
}

namespace {

// The colour names ffmpeg's colour parser accepts, lower-cased.
const std::set<std::string, std::less<>>& colour_names() {
  // Spellings must match ffmpeg's own: "lightgrey" is listed but "lightgray" is not, while
  // "darkgray" is.
  static const std::set<std::string, std::less<>> names = [] {
    static const char* const kNames[] = {
        "aliceblue", "antiquewhite", "aqua", "aquamarine", "azure", "beige", "bisque", "black",
        "blanchedalmond", "blue", "blueviolet", "brown", "burlywood", "cadetblue", "chartreuse",
        "chocolate", "coral", "cornflowerblue", "cornsilk", "crimson", "cyan", "darkblue",
        "darkcyan", "darkgoldenrod", "darkgray", "darkgreen", "darkkhaki", "darkmagenta",
        "darkolivegreen", "darkorange", "darkorchid", "darkred", "darksalmon", "darkseagreen",
        "darkslateblue", "darkslategray", "darkturquoise", "darkviolet", "deeppink",
        "deepskyblue", "dimgray", "dodgerblue", "firebrick", "floralwhite", "forestgreen",
        "fuchsia", "gainsboro", "ghostwhite", "gold", "goldenrod", "gray", "green", "greenyellow",
        "honeydew", "hotpink", "indianred", "indigo", "ivory", "khaki", "lavender",
        "lavenderblush", "lawngreen", "lemonchiffon", "lightblue", "lightcoral", "lightcyan",
        "lightgoldenrodyellow", "lightgreen", "lightgrey", "lightpink", "lightsalmon",
        "lightseagreen", "lightskyblue", "lightslategray", "lightsteelblue", "lightyellow",
        "lime", "limegreen", "linen", "magenta", "maroon", "mediumaquamarine", "mediumblue",
        "mediumorchid", "mediumpurple", "mediumseagreen", "mediumslateblue", "mediumspringgreen",
        "mediumturquoise", "mediumvioletred", "midnightblue", "mintcream", "mistyrose",
        "moccasin", "navajowhite", "navy", "oldlace", "olive", "olivedrab", "orange", "orangered",
        "orchid", "palegoldenrod", "palegreen", "paleturquoise", "palevioletred", "papayawhip",
        "peachpuff", "peru", "pink", "plum", "powderblue", "purple", "red", "rosybrown",
        "royalblue", "saddlebrown", "salmon", "sandybrown", "seagreen", "seashell", "sienna",
        "silver", "skyblue", "slateblue", "slategray", "snow", "springgreen", "steelblue", "tan",
        "teal", "thistle", "tomato", "turquoise", "violet", "wheat", "white", "whitesmoke",
        "yellow", "yellowgreen", "random"};
    return std::set<std::string, std::less<>>(std::begin(kNames), std::end(kNames));
  }();
  return names;
}

// True for an empty string, so the caller has to check the length as well. The cast matters
// because isxdigit is undefined for negative char values.
bool all_hex(std::string_view digits) {
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool is_ffmpeg_colour(std::string_view colour) {
  std::string_view digits;
  if (colour.starts_with("#")) {
    digits = colour.substr(1);
  } else if (colour.starts_with("0x") || colour.starts_with("0X")) {
    digits = colour.substr(2);
  } else {
    return colour_names().count(base::ascii_lower(std::string(colour))) > 0;
  }
  return (digits.size() == 6 || digits.size() == 8) && all_hex(digits);
}

void require_ffmpeg_colour(std::string_view colour) {
  if (!is_ffmpeg_colour(colour)) throw FilterValueError("Invalid colour: '" + std::string(colour) + "'");
}

void require_xfade_transition(std::string_view name) {
  if (!domain::timeline::is_xfade_transition(name)) {
    throw FilterValueError("Unknown transition: '" + std::string(name) + "'");
  }
}

namespace {

std::string backslash_before(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// ffmpeg unescapes twice, first for the graph and then for the option, so the escapes go on in
// reverse: option level first, graph level second. The second pass also doubles the backslashes of
// the first. "a:b" becomes "a\:b" and then "a\\:b", while "a,b" is touched only by the second pass
// and becomes "a\,b".
std::string filter_option_value(std::string_view value) {
  return backslash_before(backslash_before(value, "\\':"), "\\'[],;");
}

// ffmpeg starts the messages of a graph's filters with "[Parsed_". The result runs from the first
// such line to the end of the output, later lines of other origin included; without such a line it
// is nullopt.
std::optional<std::string> filter_failure(std::string_view error_output) {
  for (std::size_t at = 0; at < error_output.size();) {
    const std::size_t end = std::min(error_output.find('\n', at), error_output.size());
    if (error_output.substr(at, end - at).starts_with("[Parsed_")) return std::string(error_output.substr(at));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace domain::rendering
