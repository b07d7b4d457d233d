#pragma once
// Running ffmpeg as a checked command, finding an ffmpeg that has the filters
// a stage needs, and the checks that guard values pasted into filter text.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/errors.h"
#include "domain/rendering/process_runners.h"

namespace domain::rendering {

// A checked command that exited non-zero; the message carries the label, the
// exit code and the tail of the program's error output.
Q_ERROR(CommandFailed, base::Error);
// No ffmpeg with the wanted filters was found.
Q_ERROR(FFmpegNotFound, base::Error);
// A name or colour that would reach a filter graph and is not a known one.
Q_ERROR(FilterValueError, base::Error);

// The last `max_chars` characters of `text`, counted as UTF-8 code points so
// that no sequence is cut in half.
std::string tail_chars(std::string_view text, std::size_t max_chars = 2000);

// Runs `command` to its end with its output captured. A non-zero exit throws
// CommandFailed: label, " failed (exit N):", a line break and the last 2,000
// characters of the error output. Throws base::ProcessError when the program
// cannot start.
void run_cmd(const Argv& command, const std::string& label = "ffmpeg");
// The check of `run_cmd` over a result already in hand: throws CommandFailed
// with the same text when the exit code is not 0.
void check_cmd(const base::ProcessResult& result, const std::string& label = "ffmpeg");

// Whether `program -hide_banner -filters` lists every filter of `filters` in
// its name column (second blank-separated column). An empty list is true at
// once; a start failure, a time-out of 15 s or a non-zero exit is false.
bool supports_filters(const std::filesystem::path& program, const std::vector<std::string>& filters);

// Checks that the engine's one ffmpeg (base::media_tool_program) has a set
// of filters; there is no second lookup, so a stage that needs filters runs
// the same program as every other stage. Successes are remembered per
// program and filter list (at most 8); failures are not.
class FFmpegResolver {
 public:
  using Probe = std::function<bool(const std::filesystem::path&, const std::vector<std::string>&)>;
  explicit FFmpegResolver(base::env::Lookup env = base::env::process(), Probe probe = supports_filters);

  // The ffmpeg of the environment when it has every filter. Throws
  // FFmpegNotFound.
  std::filesystem::path resolve(const std::vector<std::string>& required_filters);

 private:
  base::env::Lookup env_;
  Probe probe_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::vector<std::string>>, std::filesystem::path> remembered_;
};

// The process-wide check of the ffmpeg for `required_filters`.
std::filesystem::path resolve_ffmpeg(const std::vector<std::string>& required_filters);

// True for "#" or "0x" followed by 6 or 8 hex digits, or a colour name that
// ffmpeg knows (any case).
bool is_ffmpeg_colour(std::string_view colour);
// Throws FilterValueError "Invalid colour: 'x'" unless is_ffmpeg_colour.
void require_ffmpeg_colour(std::string_view colour);
// Throws FilterValueError "Unknown transition: 'x'" for a name the xfade
// filter does not know.
void require_xfade_transition(std::string_view name);

// `value` as one option value of a filter in a filter-graph argument:
// escaped for the option parser ("\", "'" and ":") and then for the graph
// parser ("\", "'", "[", "]", "," and ";"), so the filter receives exactly
// `value` (line breaks and inner blanks included; blanks at either end are
// dropped by ffmpeg).
std::string filter_option_value(std::string_view value);

// The error output of an ffmpeg run from its first line reported by a
// filter of the graph ("[Parsed_..."), or nullopt when no filter reported
// one. ffmpeg passes a frame that a filter failed on through unfiltered and
// exits 0, so a caller that needs its filters checks this too.
std::optional<std::string> filter_failure(std::string_view error_output);

}  // namespace domain::rendering
