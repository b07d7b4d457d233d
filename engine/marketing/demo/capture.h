#pragma once
// The demo capture: a choreography played in headless Chromium by the driver
// script beside this file, leaving "cursor_track.json" with the screenshots
// ("screenshots/") and, in video mode, the recording ("video/session.webm").
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace marketing::demo {

namespace fs = std::filesystem;

struct CaptureOptions {
  std::optional<std::string> base_url_override;  // an empty one keeps the choreography's
  // The capture document the engine wrote for the scene: the one local file
  // the capture may open. Any other "file:" address is refused, by the plan
  // before the browser starts and by the browser for what a page loads.
  std::optional<fs::path> capture_document;
  bool headless = true;
  bool force = false;
  bool record_video = false;
  double device_scale_factor = 1.0;
  // Progress lines (standard output when unset) and warnings (standard error).
  std::function<void(const std::string&)> print;
  std::function<void(const std::string&)> warn;
};

// Plays `choreography` (a JSON file) with `output` as the capture folder and
// returns the path of "cursor_track.json". An existing track is returned at
// once unless `force`. Throws CaptureError with the capture's message (login,
// step, launch, a local file refused); a failed capture writes no track and
// leaves no browser.
fs::path run_capture(const fs::path& choreography, const fs::path& output, const CaptureOptions& options = {});

}  // namespace marketing::demo
