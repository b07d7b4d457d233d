#pragma once
// The headless visual check: a block page loaded in Chromium, its timeline
// sought to sample times, every visible text measured, layout defects
// (clipped, too small, too tightly tracked, overlapping text) reported.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marketing::hyperframes {

// The fractions of the duration sampled by default, in order.
inline const std::vector<double> DEFAULT_SAMPLE_FRACTIONS = {0.0, 0.15, 0.3, 0.45, 0.6, 0.8, 1.0};

// The hard limit of one check on a machine with a core to spare for it, the
// most a busy machine stretches it by, and the time given to reap it after
// the kill.
inline constexpr double VISUAL_QA_TIMEOUT_SECONDS = 20.0;
inline constexpr double MAX_VISUAL_QA_STRETCH = 4.0;
inline constexpr double VISUAL_QA_REAP_SECONDS = 2.0;

// The limit of one check: VISUAL_QA_TIMEOUT_SECONDS stretched by how busy the
// machine is, as the command line's checker is (a browser starting, loading
// the page and seeking it is CPU-bound): `load` (the one-minute load average)
// over the `cores`, never below 1 nor above MAX_VISUAL_QA_STRETCH.
std::chrono::milliseconds visual_qa_timeout(double load, unsigned cores);
// The same for this machine now.
std::chrono::milliseconds visual_qa_timeout();

// Why a check could not be made: "TimeoutError" ("worker exceeded 20.0s",
// the limit it was given), "WorkerError" when no result came, else the
// browser driver's own kind.
struct VisualQaError {
  std::string kind;
  std::string message;
};
using VisualQaErrorCallback = std::function<void(const VisualQaError&)>;

// The problems of `page`, empty when nothing is found. Never throws: a check
// that cannot be made answers the one problem "Visual QA unavailable:
// HyperFrames timeline/browser check failed ({detail})" and tells `on_error`
// why. Blocks the caller for up to `limit` (visual_qa_timeout() when not
// given) and the reaping time after it.
std::vector<std::string> run_visual_qa(std::string_view page,
                                       const std::vector<double>& fractions = DEFAULT_SAMPLE_FRACTIONS,
                                       const VisualQaErrorCallback& on_error = {},
                                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace marketing::hyperframes
