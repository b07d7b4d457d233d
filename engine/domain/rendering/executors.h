#pragma once
// The fixed ffmpeg invocations of the render: effect and scene artifacts,
// the master and its browser preview. Callers choose durations, filters and
// file names; these classes only run the commands.
#include <filesystem>
#include <optional>
#include <string>

#include "base/errors.h"
#include "domain/rendering/process_runners.h"

namespace domain::rendering {

class ProgressReporter;

// An executor's ffmpeg run exited non-zero.
class FFmpegRenderFailed : public base::Error {
 public:
  FFmpegRenderFailed(Argv argv, int returncode);
  const char* type_name() const noexcept override { return "FFmpegRenderFailed"; }
  const Argv& argv() const { return argv_; }
  int returncode() const { return returncode_; }

 private:
  Argv argv_;
  int returncode_;
};

// Effect and scene artifacts. Every operation returns the output path and
// throws FFmpegRenderFailed on a non-zero exit. ffmpeg's own messages go to
// the console. With `atomic`, ffmpeg writes a hidden sibling that replaces
// the output only after success; the sibling never outlives the call.
class FFmpegArtifactExecutor {
 public:
  explicit FFmpegArtifactExecutor(CommandRunner run = default_command_runner());

  // Stream copy of `duration` seconds from `start`, seeking on the input side.
  std::filesystem::path trim(const std::filesystem::path& source, const std::filesystem::path& output,
                             double start, double duration, bool atomic = false) const;
  // The visual extended by `hold` seconds of its own last frame.
  std::filesystem::path hold_tail(const std::filesystem::path& source,
                                  const std::filesystem::path& output, double hold, int fps = 30,
                                  const std::string& pix_fmt = "yuv420p", bool atomic = false) const;
  // A fully transparent QuickTime Animation clip.
  std::filesystem::path transparent_video(const std::filesystem::path& output, int width, int height,
                                          double duration) const;
  // ProRes 4444 with alpha from the caller's graph, mapping only `video_label`.
  // `background_kind` "video" loops the background, anything else loops it as
  // an image.
  std::filesystem::path pip_card(const std::filesystem::path& source,
                                 const std::filesystem::path& output, const std::string& filtergraph,
                                 const std::string& video_label,
                                 const std::optional<std::filesystem::path>& background_image = std::nullopt,
                                 const std::string& background_kind = "image", bool atomic = false) const;
  // The fixed encode of a media-card scene; duration only when above 0.
  std::filesystem::path media_card(const std::filesystem::path& source,
                                   const std::filesystem::path& output, double duration,
                                   const std::optional<std::string>& video_filter = std::nullopt) const;
  // One frame of a solid colour. Throws FilterValueError "Invalid colour: 'x'"
  // before ffmpeg runs for a colour ffmpeg does not know.
  std::filesystem::path still_frame(const std::filesystem::path& output, const std::string& color,
                                    const std::string& resolution) const;

 private:
  std::filesystem::path run_to(Argv argv, const std::filesystem::path& output, bool atomic) const;
  CommandRunner run_;
};

// The browser preview's picture encode ("-c:v" libx264, crf 18, "medium",
// yuv420p) and sound encode (AAC at 192k): one place for both, whichever
// run makes the preview.
const Argv& PREVIEW_VIDEO_ENCODE();
const Argv& PREVIEW_AUDIO_ENCODE();

// The master render and the browser preview.
class FFmpegAssemblyExecutor {
 public:
  explicit FFmpegAssemblyExecutor(CommandRunner run = default_command_runner(),
                                  StreamRunner popen = default_stream_runner());

  // Runs `argv` (program name first). With a reporter the run gets
  // "-progress pipe:1" and every progress line is fed to it as it arrives.
  // Throws FFmpegRenderFailed with the command as run.
  void render_master(const Argv& argv, ProgressReporter* progress = nullptr) const;

  // An H.264/AAC MP4 of a lossless master. Throws FFmpegRenderFailed.
  std::filesystem::path render_preview(const std::filesystem::path& master,
                                       const std::filesystem::path& output) const;

  // The same MP4 from `picture`, a video already encoded as the preview
  // encodes (copied as it is), and the sound of `master`. Throws
  // FFmpegRenderFailed.
  std::filesystem::path render_preview_from(const std::filesystem::path& picture,
                                            const std::filesystem::path& master,
                                            const std::filesystem::path& output) const;

 private:
  CommandRunner run_;
  StreamRunner popen_;
};

}  // namespace domain::rendering
