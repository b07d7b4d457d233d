/*
 * Asks ffprobe about media files and turns its text output into durations, stream facts and yes or
 * no answers. The MediaProbeExecutor methods use the runner they were given and fold a failed run
 * or an exception into false or an empty optional. The free functions use the default capture
 * runner and let its exceptions through. Of these, _duration and _probe_video_stream throw
 * MediaProbeError on a bad exit code or unusable text, while the two audio functions judge by the
 * text alone.
 */
#include "marketing/rendering/media_probe.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace marketing::rendering {

namespace fs = std::filesystem;

namespace {

// Nine digits at most, so the value fits an int and atoi cannot overflow: "1080" gives 1080, while
// "N/A" and a ten-digit number give nullopt.
std::optional<int> read_int(const std::string& raw) {
  const std::string text = base::trim(raw);
  if (!base::is_digits(text) || text.size() > 9) return std::nullopt;
  return std::atoi(text.c_str());
}

// Empty text gives no parts, and a trailing comma adds no empty part, so "48000,2" and "48000,2,"
// both give two. Callers rely on the exact count.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(base::trim(text));
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(base::trim(part));
  return parts;
}

// The first line of ffprobe's csv output (one line per stream).
std::string first_line(const std::string& text) {
  const std::string trimmed = base::trim(text);
  return trimmed.substr(0, trimmed.find('\n'));
}

Argv probe_argv(std::initializer_list<std::string> options, const fs::path& path) {
  Argv argv{"ffprobe", "-v", "error"};
  argv.insert(argv.end(), options);
  argv.push_back(path.string());
  return argv;
}

}  // namespace

MediaProbeExecutor::MediaProbeExecutor(CaptureRunner run) : run_(std::move(run)) {}

bool MediaProbeExecutor::has_audio(const fs::path& path) const {
  try {
    const auto result = run_(probe_argv(
        {"-select_streams", "a", "-show_entries", "stream=codec_type", "-of", "csv=p=0"}, path));
    // ffprobe prints one line per audio stream, so any text at all means there is at least one.
    return result.exit_code == 0 && !base::trim(result.output).empty();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<double> MediaProbeExecutor::positive_number(const Argv& argv) const {
  try {
    const auto result = run_(argv);
    if (result.exit_code != 0) return std::nullopt;
    const auto value = base::parse_real(result.output);
    // A length of zero or less counts as unknown, the same as text that does not parse.
    if (!value || *value <= 0) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> MediaProbeExecutor::duration(const fs::path& path) const {
  return positive_number(probe_argv(
      {"-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1"}, path));
}

// Reads the first video stream's own length, not the container's. Some containers store none per
// stream, and the result is then empty.
std::optional<double> MediaProbeExecutor::video_duration(const fs::path& path) const {
  return positive_number(probe_argv({"-select_streams", "v:0", "-show_entries", "stream=duration",
                                     "-of", "default=noprint_wrappers=1:nokey=1"},
                                    path));
}

bool _has_audio(const fs::path& path) {
  const auto result = default_capture_runner()(probe_argv(
      {"-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0"}, path));
  return !base::trim(result.output).empty();
}

double _duration(const fs::path& path) {
  const auto result = default_capture_runner()(probe_argv(
      {"-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1"}, path));
  if (result.exit_code != 0) {
    throw MediaProbeError("ffprobe failed for " + path.string() + " (exit " +
                          std::to_string(result.exit_code) + "): " + base::trim(result.error));
  }
  const auto value = base::parse_real(result.output);
  if (!value) {
    throw MediaProbeError("ffprobe gave no duration for " + path.string() + ": " +
                          base::trim(result.output));
  }
  // Zero is passed on here, unlike in positive_number, so a caller that divides by the result must
  // check it.
  return *value;
}

VideoStreamFacts _probe_video_stream(const fs::path& path) {
  const auto result = default_capture_runner()(probe_argv(
      {"-select_streams", "v:0", "-show_entries", "stream=width,height,r_frame_rate", "-of", "csv=p=0"},
      path));
  if (result.exit_code != 0) {
    throw MediaProbeError("ffprobe failed for " + path.string() + " (exit " +
                          std::to_string(result.exit_code) + "): " + base::trim(result.error));
  }
  const auto parts = split_commas(first_line(result.output));
  // All three fields must be there, in this order: "1920,1080,30000/1001" gives 1920, 1080 and the
  // text "30000/1001".
  const auto width = parts.size() == 3 ? read_int(parts[0]) : std::nullopt;
  const auto height = parts.size() == 3 ? read_int(parts[1]) : std::nullopt;
  // The rate goes into filter text as is, so only ffprobe's "N/D" form passes.
  const std::string rate = parts.size() == 3 ? parts[2] : "";
  const auto slash = rate.find('/');
  // The split is at the first slash, so a second one lands in the right half and fails the digit
  // check.
  const bool rate_ok = slash != std::string::npos && base::is_digits(rate.substr(0, slash)) &&
                       base::is_digits(rate.substr(slash + 1));
  if (!width || !height || !rate_ok) {
    throw MediaProbeError("no video stream facts for " + path.string() + ": " +
                          base::trim(result.output));
  }
  return {*width, *height, rate};
}

std::optional<AudioStreamFacts> _probe_audio_stream(const fs::path& path) {
  const auto result = default_capture_runner()(probe_argv(
      {"-select_streams", "a:0", "-show_entries", "stream=sample_rate,channels", "-of", "csv=p=0"},
      path));
  // A file without audio prints nothing, which gives zero parts and nullopt;
  // _apply_final_mastering takes that as its sign to copy instead of master.
  const auto parts = split_commas(first_line(result.output));
  if (parts.size() != 2) return std::nullopt;
  const auto rate = read_int(parts[0]);
  const auto channels = read_int(parts[1]);
  if (!rate || !channels) return std::nullopt;
  return AudioStreamFacts{*rate, *channels};
}

}  // namespace marketing::rendering
