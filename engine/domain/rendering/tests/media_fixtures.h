#pragma once
// Tiny media files made by ffmpeg's lavfi sources, and small probes the
// tests compare outputs with.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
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

// A picture and a sound that show where a sound lies against its picture:
// black at 30 fps, white for one frame at 0.5 s, 1.5 s, 2.5 s... of it, and
// a beep of a tenth of a second (1 kHz unless told) starting under each
// flash (lavfi sources, `seconds` long). Two sounds of different pitches
// laid under one picture can each be told apart by a filter.
inline std::string flashing_picture(const std::string& size, double seconds) {
  return "color=c=black:s=" + size + ":r=30:d=" + std::to_string(seconds) +
         ",drawbox=c=white:t=fill:enable='eq(mod(n,30),15)'";
}
inline std::string beeping_sound(double seconds, int hertz = 1000) {
  return "aevalsrc='0.8*sin(2*PI*" + std::to_string(hertz) +
         "*t)*gte(t,0.5)*lt(mod(t-0.5,1),0.1)':s=48000:d=" + std::to_string(seconds);
}

// A video of the lavfi `picture` with its own lavfi `sound` in AAC at
// `out`, as a camera or an editor leaves one: its sound decodes to a few
// milliseconds more than its picture.
inline fs::path make_video_with_sound(const fs::path& out, const std::string& picture, const std::string& sound) {
  must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", sound,
            "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
  return out;
}

// A video of the lavfi `picture` with its own lavfi `sound` in AAC at
// `out`, one of its streams starting `late` seconds after the other (the
// sound when `late` is positive, as screen recorders and cameras leave it,
// else the picture), each keeping its timestamps: played by them, the two
// are in step, and whatever of either lies before the other's start is cut.
inline fs::path make_video_with_late_stream(const fs::path& out, const std::string& picture, const std::string& sound,
                                            double late) {
  const std::string at = std::to_string(std::abs(late));
  const std::string graph = late > 0 ? "[1:a]atrim=start=" + at + ",asetpts=PTS-STARTPTS+" + at + "/TB[a];[0:v]null[v]"
                                     : "[0:v]trim=start=" + at + ",setpts=PTS-STARTPTS+" + at + "/TB[v];[1:a]anull[a]";
  must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", sound,
            "-filter_complex", graph, "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
  return out;
}

// A 1.0 s video at 30 fps of `size` over 1.01 s of its own AAC sound, as
// recordings leave one: the length a save measures of it is no whole number
// of frames.
inline fs::path make_video_with_longer_sound(const fs::path& out, const std::string& size) {
  must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=30:d=1", "-f",
            "lavfi", "-i", "sine=f=330:r=48000:d=1.01", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", "-c:a", "aac", out.string()});
  return out;
}

// The media of a project's cards: videos with their own sound at 24,
// 29.97 and 30 fps (48 and 44.1 kHz), 1.5 s each, then the flashing card of
// 3 s with its beeps, each made in `folder` under its name.
inline std::vector<fs::path> make_cards_with_sound(const fs::path& folder, const std::string& size) {
  fs::create_directories(folder);
  return {make_video_with_sound(folder / "card24.mp4", "testsrc2=s=" + size + ":r=24:d=1.5", "sine=f=330:r=48000:d=1.5"),
          make_video_with_sound(folder / "card2997.mp4", "testsrc2=s=" + size + ":r=30000/1001:d=1.5",
                                "sine=f=330:r=44100:d=1.5"),
          make_video_with_sound(folder / "card30.mp4", "testsrc2=s=" + size + ":r=30:d=1.5", "sine=f=330:r=48000:d=1.5"),
          make_video_with_sound(folder / "flash.mp4", flashing_picture(size, 3), beeping_sound(3))};
}

// When each flash of `video`'s picture starts: the time of each frame that
// is bright where the frame before it was not.
inline std::vector<double> flash_times(const fs::path& video) {
  const auto times = frame_times(video);
  const std::string grey = must_run({"ffmpeg", "-loglevel", "error", "-i", video.string(), "-map", "0:v", "-vf",
                                     "scale=4:4,format=gray", "-f", "rawvideo", "-"})
                               .output;
  std::vector<double> flashes;
  bool lit = false;
  for (std::size_t frame = 0; (frame + 1) * 16 <= grey.size() && frame < times.size(); ++frame) {
    long sum = 0;
    for (std::size_t i = frame * 16; i < (frame + 1) * 16; ++i) sum += static_cast<unsigned char>(grey[i]);
    const bool bright = sum > 16 * 200;
    if (bright && !lit) flashes.push_back(times[frame]);
    lit = bright;
  }
  return flashes;
}

// The first frame of `video`'s picture from frame `from` on with a pixel
// brighter than `grey_above` in the ffmpeg `crop` of it (all of it when empty),
// counted from 0: where something drawn over a black picture starts to show;
// -1 when nothing does.
inline long first_lit_frame(const fs::path& video, long from = 0, const std::string& crop = "", int grey_above = 128) {
  const std::string cut = crop.empty() ? std::string() : "crop=" + crop + ",";
  // The crop's "w:h:x:y", else the picture's "wxh".
  const std::string size = !crop.empty() ? crop
                                         : must_run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                     "stream=width,height", "-of", "csv=p=0:s=x", video.string()})
                                               .output;
  const std::size_t x = size.find_first_of(":x");
  const std::size_t pixels = std::stoul(size.substr(0, x)) * std::stoul(size.substr(x + 1));
  const std::string grey = must_run({"ffmpeg", "-loglevel", "error", "-i", video.string(), "-map", "0:v", "-vf",
                                     cut + "format=gray", "-f", "rawvideo", "-"})
                               .output;
  for (std::size_t frame = static_cast<std::size_t>(from); (frame + 1) * pixels <= grey.size(); ++frame)
    for (std::size_t i = frame * pixels; i < (frame + 1) * pixels; ++i)
      if (static_cast<unsigned char>(grey[i]) > grey_above) return static_cast<long>(frame);
  return -1;
}

// `media`'s first sound decoded to mono 16-bit samples at 48 kHz, through
// the ffmpeg audio filters `filters` when given (e.g. a high-pass).
inline std::vector<int16_t> sound_samples(const fs::path& media, const std::string& filters = "") {
  std::vector<std::string> argv{"ffmpeg", "-loglevel", "error", "-i", media.string(), "-map", "0:a:0"};
  if (!filters.empty()) argv.insert(argv.end(), {"-af", filters});
  argv.insert(argv.end(), {"-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
  const std::string pcm = must_run(argv).output;
  std::vector<int16_t> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(static_cast<unsigned char>(pcm[2 * i]) | (pcm[2 * i + 1] << 8));
  return samples;
}

// When each beep of `media`'s sound starts: where it rises above half its
// loudest sample after a tenth of a second below that, to the sample at
// 48 kHz. Half the loudest, since mastering may have raised a quieter sound
// under the beeps as much as it could raise them. `filters` keeps the
// beeps of one pitch (see `sound_samples`).
inline std::vector<double> beep_times(const fs::path& media, const std::string& filters = "") {
  std::vector<double> beeps;
  std::size_t quiet = 4800;
  const auto samples = sound_samples(media, filters);
  int loudest = 0;
  for (const int16_t sample : samples) loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) <= loudest / 2) {
      ++quiet;
      continue;
    }
    if (quiet >= 4800) beeps.push_back(static_cast<double>(i) / 48000.0);
    quiet = 0;
  }
  return beeps;
}

// The length of `media`'s first sound as a player decodes it, in seconds.
inline double decoded_sound_seconds(const fs::path& media) {
  return static_cast<double>(sound_samples(media).size()) / 48000.0;
}

// Expects every flash of `video` to be heard: a beep starting within
// `tolerance` seconds of each flash, as many beeps as flashes, `flashes`
// of them.
inline void expect_beeps_on_flashes(const fs::path& video, std::size_t flashes, double tolerance) {
  const auto seen = flash_times(video);
  const auto heard = beep_times(video);
  EXPECT_EQ(seen.size(), flashes) << video;
  EXPECT_EQ(heard.size(), seen.size()) << video;
  for (std::size_t k = 0; k < std::min(seen.size(), heard.size()); ++k)
    EXPECT_NEAR(heard[k], seen[k], tolerance) << video << ": the beep under flash " << k << " is heard "
                                              << (heard[k] - seen[k]) * 1000 << " ms from it";
}

// The MD5 of the video packets of `path` as stored (no decoding).
inline std::string video_packets_md5(const fs::path& path) {
  return must_run({"ffmpeg", "-loglevel", "error", "-i", path.string(), "-map", "0:v", "-c", "copy",
                   "-f", "md5", "-"})
      .output;
}

}  // namespace domain::rendering::testing
