#pragma once
// GPU enhancement of a finished master (upscaling and frame interpolation).
// This build has no enhancement tools: both capabilities read as missing and
// a request fails, so the master chain skips the pass with the reason.
#include <filesystem>
#include <optional>

#include "base/errors.h"

namespace marketing {

Q_ERROR(EnhanceUnavailableError, base::Error);

bool upscale_available();
bool interpolate_available();

// Writes the enhanced `source` to `dest`. Throws EnhanceUnavailableError
// "GPU enhancement is not available in this build yet".
void enhance_video(const std::filesystem::path& source, const std::filesystem::path& dest,
                   std::optional<double> upscale, std::optional<int> interpolate_fps);

}  // namespace marketing
