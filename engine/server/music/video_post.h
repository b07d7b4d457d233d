#pragma once
// Video post-processing: Real-ESRGAN upscaling and RIFE frame interpolation,
// each run only when its environment and weights are there; otherwise the
// input goes through unchanged (copied), so a render always gets its file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace server::music::video_post {

namespace fs = std::filesystem;

inline constexpr const char* ENV_NAME = "videopost";

// "models/video_post" in APP_DATA_DIR, and the weights inside it.
fs::path WEIGHTS_DIR();
fs::path REALESRGAN_WEIGHT();  // "RealESRGAN_x4plus.pth"
fs::path RIFE_DIR();           // "Practical-RIFE"
fs::path RIFE_MODEL_DIR();     // "Practical-RIFE/train_log"

// Interpreter found and the weight file (model folder) there.
bool upscale_available();
bool interpolate_available();

// The runner command lines; no effects.
std::vector<std::string> build_upscale_cmd(const fs::path& python, const fs::path& input, const fs::path& output,
                                           double scale);
std::vector<std::string> build_interpolate_cmd(const fs::path& python, const fs::path& input,
                                               const fs::path& output, int target_fps);

// `output` upscaled (a copy when the tool is unavailable). Throws
// domain::rendering::CommandFailed ("video-post failed (exit N): ...")
// when the runner fails.
fs::path upscale_video(const fs::path& input, const fs::path& output, double scale = 2.0);
// The same for frame interpolation to `target_fps`.
fs::path interpolate_video(const fs::path& input, const fs::path& output, int target_fps = 60);

// Upscales when `upscale` > 1.0 (into output's name with "_up" before the
// extension), then interpolates when `interpolate_fps` is given and not 0;
// always leaves a file at `output` and no intermediate. Throws as above.
fs::path enhance_video(const fs::path& input, const fs::path& output, std::optional<double> upscale = std::nullopt,
                       std::optional<int> interpolate_fps = std::nullopt);

}  // namespace server::music::video_post
