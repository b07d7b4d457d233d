#pragma once
// Tiny media files made by ffmpeg's lavfi sources, and small probes the
// tests compare outputs with.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/hashing.h"
#include "base/process.h"

namespace domain::rendering::testing {

namespace fs = std::filesystem;

// A fresh folder per test, removed at the end.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("q-render-" + base::random_hex(12))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets an environment overlay for the life of the object, then puts the
// previous value back ("" when there was none).
class ScopedOverlay {
 public:
  ScopedOverlay(std::string name, const std::string& value) : name_(std::move(name)), old_(base::env::get(name_)) {
    base::env::set_overlay(name_, value);
  }
  ~ScopedOverlay() { base::env::set_overlay(name_, old_.value_or("")); }
  ScopedOverlay(const ScopedOverlay&) = delete;
  ScopedOverlay& operator=(const ScopedOverlay&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes `bytes` as the whole file (parents made); returns `path`.
inline fs::path write_file(const fs::path& path, const std::string& bytes = "data") {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// An executable shell script `name` in `folder` (created), e.g. a fake tool
// put first on PATH.
inline void write_script(const fs::path& folder, const std::string& name, const std::string& body) {
  fs::create_directories(folder);
  write_file(folder / name, "#!/bin/sh\n" + body);
  fs::permissions(folder / name, fs::perms::owner_all);
}

// The whole file; "" when it cannot be read.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of `text`, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The most commands of a log of "start ..." / "end ..." lines that ran at
// once.
inline int most_at_once(const std::vector<std::string>& log) {
  int now = 0, most = 0;
  for (const auto& line : log) {
    now += line.starts_with("start") ? 1 : -1;
    most = std::max(most, now);
  }
  return most;
}

// Runs a command to its end, output captured, and fails the test when it does
// not exit 0.
inline base::ProcessResult must_run(const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.merge_stderr = false;
  auto result = base::run_process(spec);
  EXPECT_EQ(result.exit_code, 0) << argv.front() << ": " << result.error;
  return result;
}

struct MasterSpec {
  double seconds = 2.0;
  int channels = 2;          // 0: no audio
  int sample_rate = 24000;
  std::string audio_codec = "flac";
  std::string size = "160x90";
};

// A colourful test picture at 30 fps with a tone, in the container of `out`.
inline fs::path make_master(const fs::path& out, const MasterSpec& spec = {}) {
  const std::string d = std::to_string(spec.seconds);
  std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=s=" + spec.size + ":r=30:d=" + d};
  if (spec.channels > 0) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i",
                             "sine=f=440:r=" + std::to_string(spec.sample_rate) + ":d=" + d});
    argv.insert(argv.end(), {"-ac", std::to_string(spec.channels), "-c:a", spec.audio_codec});
  }
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p",
                           "-shortest", out.string()});
  must_run(argv);
  return out;
}

// ffprobe's value of `entries` for the streams `select` of `path`, as text.
inline std::string probe(const fs::path& path, const std::string& select, const std::string& entries) {
  std::vector<std::string> argv{"ffprobe", "-v", "error"};
  if (!select.empty()) argv.insert(argv.end(), {"-select_streams", select});
  argv.insert(argv.end(), {"-show_entries", entries, "-of", "default=noprint_wrappers=1:nokey=1",
                           path.string()});
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.merge_stderr = false;
  auto out = base::run_process(spec).output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Mean luma (0..255) of the frame shown at `seconds`.
inline double mean_luma_at(const fs::path& path, double seconds) {
  auto result = must_run({"ffmpeg", "-loglevel", "error", "-ss", std::to_string(seconds), "-i",
                          path.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  if (result.output.empty()) return -1;
  double sum = 0;
  for (unsigned char c : result.output) sum += c;
  return sum / static_cast<double>(result.output.size());
}

// Mean volume (dB, ffmpeg's volumedetect) of the audio of `path` between
// `start` and `end` seconds, after the audio filters `filters` when given
// (e.g. a band-pass); -91 or lower is digital silence.
inline double mean_volume_db(const fs::path& path, double start, double end, const std::string& filters = "") {
  const std::string chain = (filters.empty() ? "" : filters + ",") + "atrim=start=" + std::to_string(start) +
                            ":end=" + std::to_string(end) + ",volumedetect";
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-hide_banner", "-nostats", "-i", path.string(), "-map", "0:a:0", "-af", chain, "-f", "null",
               "-"};
  spec.merge_stderr = false;
  const auto result = base::run_process(spec);
  const auto at = result.error.find("mean_volume:");
  if (result.exit_code != 0 || at == std::string::npos) {
    ADD_FAILURE() << "volumedetect of " << path << ": " << result.error;
    return 0.0;
  }
  return std::stod(result.error.substr(at + 12));
}

// Average colour (r, g, b) of the box (x, y, w, h) of the frame shown at
// `seconds`; -1s when no frame could be read.
inline std::array<int, 3> colour_at(const fs::path& video, double seconds, int x, int y, int w, int h) {
  const auto out = must_run({"ffmpeg", "-loglevel", "error", "-ss", std::to_string(seconds), "-i", video.string(),
                             "-vf", "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(x) +
                                        ":" + std::to_string(y) + ",scale=1:1",
                             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
                       .output;
  if (out.size() < 3) return {-1, -1, -1};
  return {static_cast<unsigned char>(out[0]), static_cast<unsigned char>(out[1]), static_cast<unsigned char>(out[2])};
}

// The container duration of `path` in seconds, by ffprobe.
inline double container_seconds(const fs::path& path) {
  return std::stod("0" + probe(path, "", "format=duration"));
}

// Number of video frames of `path`, decoded and counted.
inline long video_frames(const fs::path& path) {
  auto result = must_run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path.string()});
  return std::stol("0" + result.output);
}

// The presentation time of each frame of `path`'s picture, in seconds, in
// order of presentation (its packets' stored times, none decoded).
inline std::vector<double> frame_times(const fs::path& path) {
  const auto result = must_run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "packet=pts_time", "-of", "csv=p=0", path.string()});
  std::vector<double> times;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
  std::sort(times.begin(), times.end());
  return times;
}

// Expects frame n of `path`'s picture to play at n/30 s, within
// `tolerance` seconds (the clock of its container: a Matroska file keeps
// whole milliseconds); returns how many frames it holds.
inline std::size_t expect_frames_on_the_clock(const fs::path& path, double tolerance) {
  const auto times = frame_times(path);
  std::size_t off = 0;
  for (std::size_t n = 0; n < times.size(); ++n) {
    if (std::abs(times[n] - n / 30.0) <= tolerance + 1e-9) continue;
    if (++off <= 5) ADD_FAILURE() << path << ": frame " << n << " at " << times[n] << " s, not " << n / 30.0;
  }
  EXPECT_EQ(off, 0u) << path << ": frames off their time";
  return times.size();
}

// The MD5 of the video packets of `path` as stored (no decoding).
inline std::string video_packets_md5(const fs::path& path) {
  return must_run({"ffmpeg", "-loglevel", "error", "-i", path.string(), "-map", "0:v", "-c", "copy",
                   "-f", "md5", "-"})
      .output;
}

}  // namespace domain::rendering::testing
