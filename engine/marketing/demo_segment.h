#pragma once
// The segment of a video-mode demo: the browser recording with its dead head
// cut, fitted or cropped to the output frame, locked to the frame rate, held
// on its last frame up to the scene's length, captioned at the bottom, and
// with white page-load flashes cut out and made up for at the end.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace marketing {

namespace fs = std::filesystem;

// A failed segment encode: "ffmpeg demo-video failed (exit N):\n" and the
// tail of ffmpeg's error output.
Q_ERROR(DemoSegmentError, base::Error);

// The caption as drawtext's "text" option in the filter graph, for a
// drawtext without expansion: "'" → "’", a carriage return (with the line
// feed after it) → a line feed, then escaped for the option and the graph
// parsers, so every other character is drawn as written.
std::string _escape_drawtext(const std::string& text);

// The video filter: a cover crop at `crop_center` (0..1 across the scaled
// width) or a letterbox fit, square pixels, `fps`, the last frame cloned for
// `duration` seconds, then the caption when there is one.
std::string build_demo_segment_filter(int width, int height, int fps, double duration,
                                      const std::optional<std::string>& caption,
                                      const std::optional<double>& crop_center);

// The engine's ffmpeg (base::media_tool_program), found on the search path
// when it is a bare name; for a caption it must have "drawtext" (throws
// rendering::FFmpegNotFound otherwise).
std::string _resolve_demo_ffmpeg(const std::optional<std::string>& caption);

// The encode's arguments, the seek of `trim_start` (three decimals) after the
// input so the cut is frame-accurate, none when it is 0.
std::vector<std::string> build_demo_segment_cmd(const fs::path& recording, const fs::path& output, int width,
                                                int height, int fps, double duration,
                                                const std::optional<std::string>& caption,
                                                const std::optional<double>& crop_center, double trim_start,
                                                const std::optional<std::string>& ffmpeg = std::nullopt);

// (start, end) ranges of `duration` outside the white `spans`, in order;
// empty when nothing is left.
std::vector<std::pair<double, double>> _kept_ranges(const std::vector<std::pair<double, double>>& spans,
                                                    double duration);

// Cuts the near-white stretches out of the finished `segment` and holds its
// last frame so it stays `duration` long. A failure leaves the segment as it
// was; never throws.
void _excise_white_flashes(const fs::path& segment, double duration, int fps);

// Encodes `recording` into `output` ("WxH" `resolution`), then removes white
// flashes. Throws DemoSegmentError when the encode fails.
fs::path webm_to_segment(const fs::path& recording, const fs::path& output, const std::string& resolution, int fps,
                         double duration, const std::optional<std::string>& caption = std::nullopt,
                         const std::optional<double>& crop_center = std::nullopt, double trim_start = 0.0);

}  // namespace marketing
