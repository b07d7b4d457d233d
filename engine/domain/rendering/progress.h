#pragma once
// Progress of a long ffmpeg pass: ffmpeg's "-progress" key=value lines turned
// into seconds, and a reporter that logs at most one line per interval.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/rendering/process_runners.h"

namespace domain::rendering {

// Seconds of "out_time_us=1500000" (1.5) or "out_time=00:01:02.500000"
// (62.5); nullopt for every other line, for "N/A" and for "out_time_ms".
std::optional<double> parse_progress_seconds(std::string_view line);

// "H:M:S.frac" with whole hours and minutes as seconds; nullopt otherwise.
std::optional<double> _parse_clock(std::string_view text);

// `argv` with "-progress" "pipe:1" "-nostats" after the program name, or an
// unchanged copy when it already holds "-progress".
Argv progress_argv(const Argv& argv);

// Turns progress lines into log lines "  label: 41% (12.3s of 30.0s)", or
// "  label: 12.3s" without a total, at most one per `min_interval` seconds of
// `now` (a monotonic clock in seconds); the first timestamp always logs.
class ProgressReporter {
 public:
  using Log = std::function<void(const std::string& line)>;
  using Clock = std::function<double()>;

  ProgressReporter(std::string label, double total_seconds, Log log, double min_interval = 2.0,
                   Clock now = {});

  // Lines without a timestamp are ignored.
  void feed(std::string_view line);

  std::string _format(double seconds) const;

 private:
  std::string label_;
  std::optional<double> total_;
  Log log_;
  double min_interval_;
  Clock now_;
  std::optional<double> last_emit_;
};

}  // namespace domain::rendering
