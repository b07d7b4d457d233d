#include "domain/rendering/final_mastering.h"

#include <system_error>

#include "domain/rendering/edge_fades.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/process_runners.h"

namespace domain::rendering {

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
       "[0:a]" + graph + "[aout]", "-map", "0:v?", "-map", "[aout]", "-c:v", "copy", "-c:a", "flac",
       "-ar", std::to_string(FINAL_MASTERING_SAMPLE_RATE), dest.string()});
  std::error_code ec;
  if (result.exit_code == 0 && fs::exists(dest, ec)) {
    // The graph's limiter works on samples at its own rate; what is
    // delivered must hold the target's true peak at the delivered rate.
    try {
      server::music_mastering::hold_delivery_numbers(
          dest, {settings.loudness_i, settings.true_peak, FINAL_MASTERING_SAMPLE_RATE, "flac"});
      return true;
    } catch (const server::music_mastering::LoudnessCorrectionError&) {
    }
  }
  _stream_copy(source, dest);
  return false;
}

}  // namespace domain::rendering
