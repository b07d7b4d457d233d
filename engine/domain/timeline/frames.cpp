/*
 * Converts between timeline seconds and render frames in integer microseconds, and formats delays
 * for ffmpeg.
 */
#include "domain/timeline/frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "server/models/render_profiles.h"

namespace domain::timeline {

namespace {
constexpr long long kFramesFps = server::models::RENDER_FPS;
}

long nearest_frame(double seconds) {
  const long long us = std::max(0LL, std::llround(seconds * 1e6));
  // Adding half the divisor rounds a half up; at 30 frames a second, 1.02 s is 30.6 frames and
  // gives 31.
  return static_cast<long>((us * kFramesFps + 500000) / 1000000);
}

double frame_seconds(long frame) { return static_cast<double>(frame) / kFramesFps; }

double on_frame(double seconds) { return frame_seconds(nearest_frame(seconds)); }

std::string delay_both_channels(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", std::max(0.0, seconds) * 1000.0);
  std::string ms = text;
  while (ms.back() == '0') ms.pop_back();
  // "0.000000" is trimmed to "0." and then to "0".
  if (ms.back() == '.') ms.pop_back();
  return ms + "|" + ms;
}

}  // namespace domain::timeline
