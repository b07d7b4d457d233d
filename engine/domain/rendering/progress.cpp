/*
 * Turns the key=value lines ffmpeg prints about its progress into seconds, and those into
 * throttled log lines. The command is first extended so ffmpeg reports on standard output; each
 * output line is then fed to the reporter, which parses it, drops it if the last log line is too
 * recent, and formats the rest with or without a percentage.
 */
#include "domain/rendering/progress.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace domain::rendering {
namespace {

// Checks the digits before converting, because strtoll would quietly accept a number followed by
// other text. One leading sign is allowed, and a value too large for long long gives nullopt
// instead of the clamped limit.
std::optional<long long> read_whole(std::string_view raw) {
  std::string text = base::trim(std::string(raw));
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    if (!base::is_digits(text.substr(1))) return std::nullopt;
  } else if (!base::is_digits(text)) {
    return std::nullopt;
  }
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

}  // namespace

std::optional<double> _parse_clock(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t colon = text.find(':', from);
    parts.push_back(text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  // "N/A" has no colon and so gives a single part, which ends here.
  if (parts.size() != 3) return std::nullopt;
  const auto hours = read_whole(parts[0]);
  const auto minutes = read_whole(parts[1]);
  const auto seconds = base::parse_real(std::string(parts[2]));
  if (!hours || !minutes || !seconds) return std::nullopt;
  return static_cast<double>(*hours) * 3600.0 + static_cast<double>(*minutes) * 60.0 + *seconds;
}

std::optional<double> parse_progress_seconds(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string name = base::trim(std::string(line.substr(0, eq)));
  const std::string value = base::trim(std::string(line.substr(eq + 1)));
  if (name == "out_time_us") {
    if (!base::is_digits(value)) return std::nullopt;
    return std::strtod(value.c_str(), nullptr) / 1'000'000.0;
  }
  if (name == "out_time") return _parse_clock(value);
  return std::nullopt;
}

Argv progress_argv(const Argv& argv) {
  // The emptiness test also protects the front() and begin() + 1 below, which need at least a
  // program name.
  if (std::find(argv.begin(), argv.end(), "-progress") != argv.end() || argv.empty()) return argv;
  Argv out{argv.front(), "-progress", "pipe:1", "-nostats"};
  out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}

ProgressReporter::ProgressReporter(std::string label, double total_seconds, Log log,
                                   double min_interval, Clock now)
    : label_(std::move(label)),
      total_(total_seconds > 0 ? std::optional<double>(total_seconds) : std::nullopt),
      log_(std::move(log)),
      min_interval_(min_interval),
      now_(std::move(now)) {
  // The steady clock does not jump when the system time is changed, so the interval between log
  // lines holds.
  if (!now_) {
    now_ = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
}

void ProgressReporter::feed(std::string_view line) {
  const auto seconds = parse_progress_seconds(line);
  if (!seconds) return;
  const double now = now_();
  // A dropped line leaves last_emit_ as it was; moving it on each line would let a fast stream
  // silence the log for good.
  if (last_emit_ && now - *last_emit_ < min_interval_) return;
  last_emit_ = now;
  if (log_) log_(_format(*seconds));
}

std::string ProgressReporter::_format(double seconds) const {
  if (!total_) return "  " + label_ + ": " + one_decimal(seconds) + "s";
  // Truncation keeps 100% for when the total is reached: 29.9s of 30.0s is 99.67 and shows as 99%.
  // The cap covers timestamps that run past the total.
  const double percent = std::min(100.0, std::trunc(seconds / *total_ * 100.0));
  return "  " + label_ + ": " + std::to_string(static_cast<long long>(percent)) + "% (" +
         one_decimal(seconds) + "s of " + one_decimal(*total_) + "s)";
}

}  // namespace domain::rendering
