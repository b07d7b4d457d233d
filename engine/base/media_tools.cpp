/*
 * Turns the bare names ffmpeg and ffprobe into the programs to start and builds ffprobe commands,
 * which keep the bare name until media_tool_argv resolves it.
 */
#include "base/media_tools.h"

#include <system_error>

#include "base/process.h"

namespace base {

namespace fs = std::filesystem;

std::string media_tool_program(std::string_view name, const env::Lookup& env) {
  const char* variable = name == "ffmpeg"    ? "HYPERFRAMES_FFMPEG_PATH"
                         : name == "ffprobe" ? "HYPERFRAMES_FFPROBE_PATH"
                                             : nullptr;
  if (!variable) return std::string(name);
  if (auto configured = env::non_blank(env, variable)) return *configured;
  if (name == "ffmpeg") {
    if (auto on_path = which("ffmpeg")) return on_path->string();
  }
  return std::string(name);
}

std::vector<std::string> media_tool_argv(std::vector<std::string> argv) {
  // An empty command stays empty.
  if (!argv.empty()) argv[0] = media_tool_program(argv[0]);
  return argv;
}

std::vector<std::string> ffprobe_argv(const std::vector<std::string>& options, const fs::path& path) {
  std::vector<std::string> argv{"ffprobe", "-v", "error", "-protocol_whitelist", "file"};
  argv.insert(argv.end(), options.begin(), options.end());
  std::error_code ec;
  // The error_code overload reports failure without throwing, and the path is then used as given.
  // In folder /work, "a.mp4" becomes "file:/work/a.mp4".
  const fs::path absolute = fs::absolute(path, ec);
  argv.push_back("file:" + (ec ? path : absolute).string());
  return argv;
}

}  // namespace base
