/*
 * Answers both capability queries with a constant false and throws on every enhancement request,
 * so neither path is touched.
 */
#include "marketing/enhance.h"

namespace marketing {

bool upscale_available() { return false; }
bool interpolate_available() { return false; }

void enhance_video(const std::filesystem::path&, const std::filesystem::path&, std::optional<double>,
                   std::optional<int>) {
  throw EnhanceUnavailableError("GPU enhancement is not available in this build yet");
}

}  // namespace marketing
