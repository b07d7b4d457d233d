/*
 * Builds ffmpeg command lines and runs them through injected runners, turning a non-zero exit into
 * an exception that carries the command. The artifact operations assemble everything except the
 * output path and hand over to one shared helper, which appends that path and decides between
 * writing in place and writing through a temporary sibling. The assembly side runs a master
 * command made by the caller, with or without progress reporting, and derives the browser preview
 * from the result. The executors keep no state besides their runners.
 */
#include "domain/rendering/executors.h"

#include <cstdio>

#include "base/json_text.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/progress.h"
#include "domain/rendering/publication.h"

namespace domain::rendering {

namespace fs = std::filesystem;

FFmpegRenderFailed::FFmpegRenderFailed(Argv argv, int returncode)
    : base::Error("FFmpeg render failed with exit code " + std::to_string(returncode)),
      argv_(std::move(argv)),
      returncode_(returncode) {}

FFmpegArtifactExecutor::FFmpegArtifactExecutor(CommandRunner run) : run_(std::move(run)) {}

// `argv` must arrive complete except for the output, which ffmpeg expects last. Without `atomic`,
// a failed run can leave a partial file at `output`. With it, the command in the exception names
// the temporary sibling instead of `output`.
fs::path FFmpegArtifactExecutor::run_to(Argv argv, const fs::path& output, bool atomic) const {
  if (!atomic) {
    argv.push_back(output.string());
    const int code = run_(argv);
    if (code != 0) throw FFmpegRenderFailed(argv, code);
    return output;
  }
  const fs::path temporary = temporary_sibling(output);
  argv.push_back(temporary.string());
  try {
    const int code = run_(argv);
    if (code != 0) throw FFmpegRenderFailed(argv, code);
    std::error_code ec;
    // An exit code of 0 without a file is not an error: nothing is promoted, `output` stays as it
    // was and its path is still returned.
    if (fs::exists(temporary, ec)) promote_artifact(temporary, output);
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
  remove_quietly(temporary);
  return output;
}

fs::path FFmpegArtifactExecutor::trim(const fs::path& source, const fs::path& output, double start,
                                      double duration, bool atomic) const {
  // -ss and -t stand before -i, so they limit what is read from the source instead of what is
  // written. Since the streams are copied, the picture can only be cut in at a keyframe, which may
  // lie before `start`.
  return run_to({"ffmpeg", "-y", "-loglevel", "error", "-ss", base::float_repr(start), "-t",
                 base::float_repr(duration), "-i", source.string(), "-c", "copy"},
                output, atomic);
}

fs::path FFmpegArtifactExecutor::hold_tail(const fs::path& source, const fs::path& output, double hold,
                                           int fps, const std::string& pix_fmt, bool atomic) const {
  char hold_text[64];
  // Fixed notation keeps exponents out of the filter string: a hold of 0.00001 is written as
  // 0.000010.
  std::snprintf(hold_text, sizeof hold_text, "%.6f", hold);
  return run_to({"ffmpeg", "-y", "-loglevel", "error", "-i", source.string(), "-vf",
                 "fps=" + std::to_string(fps) + ",tpad=stop_mode=clone:stop_duration=" + hold_text,
                 "-pix_fmt", pix_fmt},
                output, atomic);
}

fs::path FFmpegArtifactExecutor::transparent_video(const fs::path& output, int width, int height,
                                                   double duration) const {
  // The colour source never ends by itself, so -t sets the length. The first format step provides
  // an alpha plane, the mixer forces it to 0, and rgba carries it on towards the encoder.
  return run_to({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                 "color=c=black@0.0:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=30",
                 "-t", base::float_repr(duration), "-vf",
                 "format=yuva420p,colorchannelmixer=aa=0,format=rgba", "-c:v", "qtrle", "-an"},
                output, false);
}

fs::path FFmpegArtifactExecutor::pip_card(const fs::path& source, const fs::path& output,
                                          const std::string& filtergraph, const std::string& video_label,
                                          const std::optional<fs::path>& background_image,
                                          const std::string& background_kind, bool atomic) const {
  Argv argv{"ffmpeg", "-y", "-loglevel", "error", "-i", source.string()};
  // The source is input 0 and the background, when given, input 1; the caller's graph has to use
  // these numbers. The loop options apply to the -i that follows them. A looped background has no
  // end and no duration is set here, so the graph itself must end the labelled stream.
  if (background_image) {
    if (background_kind == "video") {
      argv.insert(argv.end(), {"-stream_loop", "-1", "-i", background_image->string()});
    } else {
      argv.insert(argv.end(), {"-loop", "1", "-i", background_image->string()});
    }
  }
  argv.insert(argv.end(), {"-filter_complex", filtergraph, "-map", video_label, "-an", "-c:v",
                           "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"});
  return run_to(std::move(argv), output, atomic);
}

fs::path FFmpegArtifactExecutor::media_card(const fs::path& source, const fs::path& output,
                                            double duration,
                                            const std::optional<std::string>& video_filter) const {
  Argv argv{"ffmpeg", "-y", "-i", source.string()};
  // Placed after -i, -t limits the output. A duration of 0 or less leaves it out, and the whole
  // source is encoded.
  if (duration > 0) argv.insert(argv.end(), {"-t", base::float_repr(duration)});
  if (video_filter) argv.insert(argv.end(), {"-vf", *video_filter});
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "fast", "-crf", "18", "-c:a", "aac",
                           "-b:a", "192k"});
  return run_to(std::move(argv), output, false);
}

fs::path FFmpegArtifactExecutor::still_frame(const fs::path& output, const std::string& color,
                                             const std::string& resolution) const {
  // The colour becomes part of a filter string, where a ':' or ',' would start another option or
  // filter; the check admits only known names and hex digits.
  require_ffmpeg_colour(color);
  return run_to({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                 "color=c=" + color + ":s=" + resolution + ":r=1", "-frames:v", "1"},
                output, false);
}

FFmpegAssemblyExecutor::FFmpegAssemblyExecutor(CommandRunner run, StreamRunner popen)
    : run_(std::move(run)), popen_(std::move(popen)) {}

// The reporter is used from inside the stream run, so it must stay alive until this call returns.
// Without one, the command runs exactly as given.
void FFmpegAssemblyExecutor::render_master(const Argv& argv, ProgressReporter* progress) const {
  if (!progress) {
    const int code = run_(argv);
    if (code != 0) throw FFmpegRenderFailed(argv, code);
    return;
  }
  const Argv amended = progress_argv(argv);
  const int code = popen_(amended, [progress](std::string_view line) { progress->feed(line); });
  if (code != 0) throw FFmpegRenderFailed(amended, code);
}

// Returns a reference to one static list, which is why callers may take begin() and end() from two
// separate calls: both iterators belong to the same vector.
const Argv& PREVIEW_VIDEO_ENCODE() {
  static const Argv options{"-c:v", "libx264", "-crf", "18", "-preset", "medium", "-pix_fmt", "yuv420p"};
  return options;
}

const Argv& PREVIEW_AUDIO_ENCODE() {
  static const Argv options{"-c:a", "aac", "-b:a", "192k"};
  return options;
}

fs::path FFmpegAssemblyExecutor::render_preview(const fs::path& master, const fs::path& output) const {
  Argv argv{"ffmpeg", "-y", "-loglevel", "error", "-i", master.string()};
  argv.insert(argv.end(), PREVIEW_VIDEO_ENCODE().begin(), PREVIEW_VIDEO_ENCODE().end());
  argv.insert(argv.end(), PREVIEW_AUDIO_ENCODE().begin(), PREVIEW_AUDIO_ENCODE().end());
  // faststart moves the MP4 index to the front of the file, so a browser can start playing before
  // it has the whole file.
  argv.insert(argv.end(), {"-movflags", "+faststart", output.string()});
  const int code = run_(argv);
  if (code != 0) throw FFmpegRenderFailed(argv, code);
  return output;
}

fs::path FFmpegAssemblyExecutor::render_preview_from(const fs::path& picture, const fs::path& master,
                                                     const fs::path& output) const {
  // The explicit maps take the picture from input 0 and the sound from input 1, whatever other
  // streams the files hold. The '?' makes the sound optional, so a silent master still gives a
  // preview.
  Argv argv{"ffmpeg", "-y", "-loglevel", "error", "-i", picture.string(), "-i", master.string(),
            "-map", "0:v:0", "-map", "1:a:0?", "-c:v", "copy"};
  argv.insert(argv.end(), PREVIEW_AUDIO_ENCODE().begin(), PREVIEW_AUDIO_ENCODE().end());
  argv.insert(argv.end(), {"-movflags", "+faststart", output.string()});
  const int code = run_(argv);
  if (code != 0) throw FFmpegRenderFailed(argv, code);
  return output;
}

}  // namespace domain::rendering
