#pragma once
// Media facts from ffprobe: stream presence, durations and the stream facts
// the master-chain passes build their filters from.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "domain/rendering/process_runners.h"

namespace domain::rendering {

// ffprobe failed or printed something that is not the asked fact.
Q_ERROR(MediaProbeError, base::Error);

// ffprobe's one command (base::ffprobe_argv) with `options`: its run remembered per
// process by the options and the file's identity (path text, device, inode,
// size, modification and status-change times in ns), at most 512 runs, the
// least recently used dropped. A rewritten or replaced file has a new
// identity and is probed again; a path that is not a regular file is probed
// every time. Throws base::ProcessError when ffprobe cannot start (never
// remembered). Safe across threads.
// A probe of a regular file that asks only for the container's duration or
// for a stream's index, type, size, sample rate, channels, frame rates or
// duration (one "-show_entries", an optional "-select_streams" of "v", "a",
// "v:N" or "a:N", "-of csv=p=0" or "-of default=noprint_wrappers=1:nokey=1")
// is answered, in the text its own run would print, from one run that
// describes all of those facts of the file, remembered and kept like any
// probe: a file is asked them all for the cost of one run. Its own run
// follows only when that description fails or does not settle it.
base::ProcessResult remembered_probe(const std::vector<std::string>& options, const std::filesystem::path& path);

// Probe answers kept beside an artefact. A producer's published artefact (and
// a copy published from it) gets the hidden file ".{name}.probes.json" beside
// it, which remembered_probe and probe_within fill with the answers of
// successful probes and read back in later processes for as long as the file
// keeps the identity it had when published (inode, size, modification and
// status-change times): a render that reuses the artefact starts no ffprobe.
// A file without that record (not an artefact, or published by an older
// build) is probed as before. None of these throw.

// The file that keeps the probe answers of `path`: beside it, or where a
// KeptProbesAt of this process puts it now.
std::filesystem::path kept_probes_path(const std::filesystem::path& path);

// While it lives, the answers of `path` (by its text) are kept in `record`
// instead of beside it: for a file in a folder that receives nothing but
// what is delivered there, whose record stays in the engine's own folders.
class KeptProbesAt {
 public:
  KeptProbesAt(std::filesystem::path path, const std::filesystem::path& record);
  ~KeptProbesAt();
  KeptProbesAt(const KeptProbesAt&) = delete;
  KeptProbesAt& operator=(const KeptProbesAt&) = delete;

 private:
  std::filesystem::path path_;
};
// Starts an empty record for `path`, just published; answers kept for an
// earlier file of the same name are dropped.
void keep_probes_of(const std::filesystem::path& path);
// `copy` was just published with the bytes of `source`: the answers kept for
// `source`, when they still hold, are kept for `copy` as well. Nothing when
// `source` has none.
void keep_probes_of_copy(const std::filesystem::path& source, const std::filesystem::path& copy);

// Renames `from` to `to` (as std::filesystem::rename, which it throws) and
// takes its kept answers along: they answer for `to` when they held for
// `from`, and no record of `from` stays behind.
void rename_keeping_probes(const std::filesystem::path& from, const std::filesystem::path& to);

// remembered_probe ended after `limit`: nullopt when ffprobe cannot start or
// takes longer (neither remembered). Never throws for a bad or missing file.
std::optional<base::ProcessResult> probe_within(const std::vector<std::string>& options,
                                                const std::filesystem::path& path, std::chrono::milliseconds limit);

// The container duration in seconds, unrounded (callers round it their own
// way); nullopt when ffprobe cannot start, exits non-zero, takes longer than
// `limit` or prints anything but one finite number ("N/A").
std::optional<double> probe_seconds(const std::filesystem::path& path,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// The first line of a probe's output, trimmed (csv output has one line per
// stream).
std::string first_output_line(const base::ProcessResult& result);

// Runs the probes with `options` that are not remembered yet for `paths` side
// by side, into the memo, so the calls that follow answer at once. Best
// effort: a probe that cannot start is left to the call that needs it.
void probe_ahead(const std::vector<std::string>& options, const std::vector<std::filesystem::path>& paths);

// The options of the one run that describes a file for the probes it settles
// (see remembered_probe).
const std::vector<std::string>& DESCRIPTION_PROBE();
// The options of the container-duration probe (`_duration`, `duration`).
const std::vector<std::string>& DURATION_PROBE();
// The options of the video-packet count (`_video_packets`): read, never decoded.
const std::vector<std::string>& VIDEO_PACKETS_PROBE();
// The options of the audio-presence probe (`_has_audio`).
const std::vector<std::string>& AUDIO_PRESENCE_PROBE();

// ffprobe's whole description of `path` (its "format" and "streams", parsed
// from "-print_format json -show_format -show_streams"), remembered like every
// probe. Throws MediaProbeError with the end of ffprobe's error output (at
// most 400 bytes, trimmed) when it exits non-zero, base::ProcessError when it
// cannot start, and nlohmann::json::parse_error for output that is not JSON.
nlohmann::json probe_format_and_streams(const std::filesystem::path& path);

// Probes that never throw for a bad or missing file.
class MediaProbeExecutor {
 public:
  // Without a runner the probes are ffprobe's, remembered (`remembered_probe`).
  explicit MediaProbeExecutor(CaptureRunner run = {});

  // True when the file has at least one audio stream.
  bool has_audio(const std::filesystem::path& path) const;
  // The container's duration; nullopt when ffprobe fails, prints no number,
  // or the number is 0 or less.
  std::optional<double> duration(const std::filesystem::path& path) const;
  // The first video stream's own duration (not the container's), same rules.
  std::optional<double> video_duration(const std::filesystem::path& path) const;

 private:
  base::ProcessResult probe(const std::vector<std::string>& options, const std::filesystem::path& path) const;
  std::optional<double> positive_number(const std::vector<std::string>& options,
                                        const std::filesystem::path& path) const;
  CaptureRunner run_;
};

// True when ffprobe lists an audio stream of `path`.
bool _has_audio(const std::filesystem::path& path);

// The container duration in seconds. Throws MediaProbeError when ffprobe
// exits non-zero or prints no number.
double _duration(const std::filesystem::path& path);

// The packets of the first video stream, which is its frame count for the
// engine's own encodes (one frame per packet). Throws MediaProbeError when
// ffprobe exits non-zero or prints no count.
long _video_packets(const std::filesystem::path& path);

// Size and frame rate of the first video stream; `rate` is ffprobe's text
// ("30/1"), used unchanged in filters.
struct VideoStreamFacts {
  int width = 0;
  int height = 0;
  std::string rate;
};

// Throws MediaProbeError when ffprobe fails or there is no video stream.
VideoStreamFacts _probe_video_stream(const std::filesystem::path& path);

struct AudioStreamFacts {
  int sample_rate = 0;
  int channels = 0;
};

// Sample rate and channel count of the first audio stream; nullopt when there
// is none or ffprobe fails.
std::optional<AudioStreamFacts> _probe_audio_stream(const std::filesystem::path& path);

}  // namespace domain::rendering
