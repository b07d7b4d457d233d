#include "domain/rendering/final_mastering.h"

#include <string>
#include <system_error>
#include <vector>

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
  namespace mm = server::music_mastering;
  const mm::DeliveryNumbers numbers{settings.loudness_i, settings.true_peak, FINAL_MASTERING_SAMPLE_RATE, "flac"};
  // The mastered sound is measured as it is written, saving a second read.
  const std::string graph = mm::_mastering_filter_graph(settings) +
                            mm::measured_output(numbers.audio_codec, numbers.sample_rate, "aout").value_or("[aout]");
  std::vector<std::string> argv = {"ffmpeg", "-y"};
  for (const auto& flag : mm::measuring_log_flags()) argv.push_back(flag);
  argv.insert(argv.end(), {"-i", source.string(), "-filter_complex", "[0:a]" + graph, "-map", "0:v?", "-map", "[aout]",
                           "-c:v", "copy", "-c:a", "flac", "-ar", std::to_string(FINAL_MASTERING_SAMPLE_RATE),
                           dest.string()});
  const auto result = default_capture_runner()(argv);
  std::error_code ec;
  if (result.exit_code == 0 && fs::exists(dest, ec)) {
    // The graph's limiter works on samples at its own rate; what is
    // delivered must hold the target's true peak at the delivered rate.
    try {
      mm::hold_delivery_numbers(dest, numbers, mm::written_reading(result.error));
      return true;
    } catch (const mm::LoudnessCorrectionError&) {
    }
  }
  _stream_copy(source, dest);
  return false;
}

}  // namespace domain::rendering
