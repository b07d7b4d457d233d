/*
 * Enhances rendered videos by running two external tools, one for upscaling and one for frame
 * interpolation, as child processes. Each step first checks that its interpreter and weights are
 * present; if not, the input is copied to the output instead. enhance_video chains the steps
 * through an intermediate file beside the output and removes it on every way out. The path
 * functions supply both the checks and the command lines, so the two look at the same files.
 */
#include "server/music/video_post.h"

#include "base/json_text.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "pellowin_core/paths.h"
#include "server/music/ml_runner.h"

namespace server::music::video_post {

fs::path WEIGHTS_DIR() { return pellowin_core::APP_DATA_DIR() / "models" / "video_post"; }
fs::path REALESRGAN_WEIGHT() { return WEIGHTS_DIR() / "RealESRGAN_x4plus.pth"; }
fs::path RIFE_DIR() { return WEIGHTS_DIR() / "Practical-RIFE"; }
fs::path RIFE_MODEL_DIR() { return RIFE_DIR() / "train_log"; }

namespace {

bool present(const fs::path& path) {
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Equal paths match even if nothing exists there yet. Otherwise equivalent() recognises links
  // and other spellings of one file, and an error, such as a missing output, reads as two files.
  return a == b || fs::equivalent(a, b, ec);
}

// The input unchanged at the output (its times kept), unless they are one file.
fs::path pass_through(const fs::path& input, const fs::path& output) {
  // copy_file reports an error when both names lead to one file, so that case must leave first.
  if (same_file(input, output)) return output;
  make_parent(output);
  fs::copy_file(input, output, fs::copy_options::overwrite_existing);
  std::error_code ec;
  fs::last_write_time(output, fs::last_write_time(input), ec);
  return output;
}

}  // namespace

bool upscale_available() { return pellowin_core::env_python(ENV_NAME).has_value() && present(REALESRGAN_WEIGHT()); }
bool interpolate_available() { return pellowin_core::env_python(ENV_NAME).has_value() && present(RIFE_MODEL_DIR()); }

std::vector<std::string> build_upscale_cmd(const fs::path& python, const fs::path& input, const fs::path& output,
                                           double scale) {
  return {python.string(), runner_script("realesrgan_runner").string(), "--input", input.string(), "--output",
          output.string(), "--scale", base::float_repr(scale), "--weight", REALESRGAN_WEIGHT().string()};
}

std::vector<std::string> build_interpolate_cmd(const fs::path& python, const fs::path& input,
                                               const fs::path& output, int target_fps) {
  return {python.string(), runner_script("rife_runner").string(), "--input", input.string(), "--output",
          output.string(), "--target-fps", std::to_string(target_fps), "--rife-dir", RIFE_DIR().string(),
          "--model-dir", RIFE_MODEL_DIR().string()};
}

fs::path upscale_video(const fs::path& input, const fs::path& output, double scale) {
  if (!upscale_available()) return pass_through(input, output);
  domain::rendering::run_cmd(build_upscale_cmd(*pellowin_core::env_python(ENV_NAME), input, output, scale),
                                "video-post");
  return output;
}

fs::path interpolate_video(const fs::path& input, const fs::path& output, int target_fps) {
  if (!interpolate_available()) return pass_through(input, output);
  domain::rendering::run_cmd(
      build_interpolate_cmd(*pellowin_core::env_python(ENV_NAME), input, output, target_fps), "video-post");
  return output;
}

fs::path enhance_video(const fs::path& input, const fs::path& output, std::optional<double> upscale,
                       std::optional<int> interpolate_fps) {
  // For example "out/clip.mp4" gets "out/clip_up.mp4"; staying in one folder lets the later rename
  // work without copying.
  const fs::path intermediate =
      output.parent_path() / (output.stem().string() + "_up" + output.extension().string());
  // Runs on normal return and on a throw alike. After the rename below nothing is left at the
  // path, and the error code keeps that quiet.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } cleanup{intermediate};
  bool upscaled = false;
  // A factor of exactly 1.0 or less counts as no upscale.
  if (upscale && *upscale > 1.0) {
    upscale_video(input, intermediate, *upscale);
    upscaled = true;
  }
  if (interpolate_fps && *interpolate_fps != 0) {
    // Interpolation reads the upscaled file if there is one and writes the final output itself, so
    // no rename follows.
    interpolate_video(upscaled ? intermediate : input, output, *interpolate_fps);
  } else if (upscaled) {
    fs::rename(intermediate, output);
  } else {
    pass_through(input, output);
  }
  return output;
}

}  // namespace server::music::video_post
