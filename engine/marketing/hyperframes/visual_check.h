#pragma once
// The headless visual check: a block page loaded in Chromium, its timeline
// sought to sample times, every visible text measured, layout defects
// (clipped, too small, too tightly tracked, overlapping text) reported.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace marketing::hyperframes {

// The fractions of the duration sampled by default, in order.
inline const std::vector<double> DEFAULT_SAMPLE_FRACTIONS = {0.0, 0.15, 0.3, 0.45, 0.6, 0.8, 1.0};

// The hard limit of one check and the time given to reap it after the kill.
inline constexpr double VISUAL_QA_TIMEOUT_SECONDS = 20.0;
inline constexpr double VISUAL_QA_REAP_SECONDS = 2.0;

// Why a check could not be made: "TimeoutError" ("worker exceeded 20.0s"),
// "WorkerError" when no result came, else the browser driver's own kind.
struct VisualQaError {
  std::string kind;
  std::string message;
};
using VisualQaErrorCallback = std::function<void(const VisualQaError&)>;

// The problems of `page`, empty when nothing is found. Never throws: a check
// that cannot be made answers the one problem "Visual QA unavailable:
// HyperFrames timeline/browser check failed ({detail})" and tells `on_error`
// why. Blocks the caller for up to about 22 s.
std::vector<std::string> run_visual_qa(std::string_view page,
                                       const std::vector<double>& fractions = DEFAULT_SAMPLE_FRACTIONS,
                                       const VisualQaErrorCallback& on_error = {});

}  // namespace marketing::hyperframes
