/*
 * Masters a rendered file's audio with ffmpeg while copying its video as is, and falls back to a
 * plain stream copy, so the return value tells whether mastering took place.
 */
#include "marketing/rendering/final_mastering.h"

#include <system_error>

#include "marketing/rendering/edge_fades.h"
#include "marketing/rendering/media_probe.h"
#include "marketing/rendering/process_runners.h"

namespace marketing::rendering {

namespace fs = std::filesystem;

bool _apply_final_mastering(const fs::path& source, const fs::path& dest,
                            const server::music_mastering::ResolvedMasteringSettings& settings) {
  if (!_probe_audio_stream(source)) {
    _stream_copy(source, dest);
    return false;
  }
  const std::string graph = server::music_mastering::_mastering_filter_graph(settings);
  const auto result = default_capture_runner()(
      {"ffmpeg", "-y", "-loglevel", "error", "-i", source.string(), "-filter_complex",
       "[0:a]" + graph + "[aout]", "-map", "0:v", "-map", "[aout]", "-c:v", "copy", "-c:a", "flac",
       "-ar", "24000", dest.string()});
  // A zero exit code counts only when the file is there too. The error_code form makes a failed
  // check read as false instead of throwing.
  std::error_code ec;
  if (result.exit_code == 0 && fs::exists(dest, ec)) return true;
  _stream_copy(source, dest);
  return false;
}

}  // namespace marketing::rendering
