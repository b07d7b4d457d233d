#include "marketing/demo_segment.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/media_tools.h"
#include "base/process.h"
#include "marketing/output_checks.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/publication.h"
#include "marketing/scene_renderers.h"

namespace marketing {

namespace {

std::string demo_segment_fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

const std::vector<std::string>& encode_tail() {
  static const std::vector<std::string> tail{"-an",     "-c:v",    "libx264", "-crf",   "18",
                                             "-pix_fmt", "yuv420p", "-preset", "fast"};
  return tail;
}

std::string tail_of(const std::string& text, std::size_t n) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

}  // namespace

std::string _escape_drawtext(const std::string& text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      shown += "\u2019";
    } else if (text[i] == '\r') {
      // drawtext breaks the line at a carriage return as well, so "\r\n"
      // would be two breaks.
      shown += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      shown += text[i];
    }
  }
  return domain::rendering::filter_option_value(shown);
}

std::string build_demo_segment_filter(int width, int height, int fps, double duration,
                                      const std::optional<std::string>& caption,
                                      const std::optional<double>& crop_center) {
  const std::string W = std::to_string(width), H = std::to_string(height);
  std::vector<std::string> parts;
  if (crop_center) {
    const std::string c = base::float_repr(std::clamp(*crop_center, 0.0, 1.0));
    parts.push_back("scale=" + W + ":" + H + ":force_original_aspect_ratio=increase");
    parts.push_back("crop=" + W + ":" + H + ":max(0\\,min(iw-" + W + "\\," + c + "*iw-" + W + "/2)):max(0\\,min(ih-" +
                    H + "\\,(ih-" + H + ")/2))");
  } else {
    parts.push_back("scale=" + W + ":" + H + ":force_original_aspect_ratio=decrease");
    parts.push_back("pad=" + W + ":" + H + ":(ow-iw)/2:(oh-ih)/2");
  }
  parts.push_back("setsar=1");
  parts.push_back("fps=" + std::to_string(fps));
  parts.push_back("tpad=stop_mode=clone:stop_duration=" + demo_segment_fixed(duration, 2));
  if (caption && !caption->empty())
    // Without expansion, "%" and "\\" in the caption are text, not
    // drawtext's own sequences.
    parts.push_back("drawtext=expansion=none:text=" + _escape_drawtext(*caption) +
                    ":fontcolor=white:fontsize=h/22:box=1:boxcolor=black@0.55:boxborderw=18"
                    ":x=(w-text_w)/2:y=h-text_h-h*0.07");
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}

std::string _resolve_demo_ffmpeg(const std::optional<std::string>& caption) {
  if (caption && !caption->empty()) return domain::rendering::resolve_ffmpeg({"drawtext"}).string();
  const std::string program = base::media_tool_program("ffmpeg");
  if (auto found = base::which(program)) return found->string();
  return program;
}

std::vector<std::string> build_demo_segment_cmd(const fs::path& recording, const fs::path& output, int width,
                                                int height, int fps, double duration,
                                                const std::optional<std::string>& caption,
                                                const std::optional<double>& crop_center, double trim_start,
                                                const std::optional<std::string>& ffmpeg) {
  // Errors only, so that what ffmpeg writes is what went wrong.
  std::vector<std::string> argv{ffmpeg ? *ffmpeg : _resolve_demo_ffmpeg(caption), "-y", "-v", "error", "-i",
                                recording.string()};
  if (trim_start > 0) argv.insert(argv.end(), {"-ss", demo_segment_fixed(trim_start, 3)});
  // The seek drops the first trim_start seconds of what the filter makes, so
  // the held last frame must outlast the scene by that much: a busy machine
  // records little more than the page's settling, and the segment would come
  // out shorter than its scene.
  argv.insert(argv.end(), {"-vf", build_demo_segment_filter(width, height, fps, duration + std::max(0.0, trim_start),
                                                            caption, crop_center),
                           "-t", demo_segment_fixed(duration, 2)});
  argv.insert(argv.end(), encode_tail().begin(), encode_tail().end());
  argv.push_back(output.string());
  return argv;
}

std::vector<std::pair<double, double>> _kept_ranges(const std::vector<std::pair<double, double>>& spans,
                                                    double duration) {
  auto sorted = spans;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<double, double>> kept;
  double cursor = 0.0;
  for (const auto& [start, end] : sorted) {
    if (start > cursor) kept.emplace_back(cursor, start);
    cursor = std::max(cursor, end);
  }
  if (cursor < duration) kept.emplace_back(cursor, duration);
  return kept;
}

void _excise_white_flashes(const fs::path& segment, double duration, int fps) {
  std::vector<std::pair<double, double>> spans;
  try {
    for (const auto& span : detect_white_flash_spans(segment))
      spans.emplace_back(span.value("start", 0.0), span.value("end", 0.0));
  } catch (const std::exception&) {
    return;
  }
  if (spans.empty()) return;
  // The detector ends a span on a frame boundary, so a picture white to the
  // end leaves a sliver shorter than a frame: no picture to keep.
  std::vector<std::pair<double, double>> kept;
  for (const auto& range : _kept_ranges(spans, duration))
    if (range.second - range.first >= 1.0 / fps) kept.push_back(range);
  if (kept.empty()) return;

  const fs::path moved = segment.parent_path() / ("." + segment.stem().string() + ".pre_excise" +
                                                  segment.extension().string());
  std::error_code ec;
  fs::rename(segment, moved, ec);
  if (ec) return;
  std::string graph, labels;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string label = "[k" + std::to_string(i) + "]";
    graph += "[0:v]trim=start=" + demo_segment_fixed(kept[i].first, 3) + ":end=" + demo_segment_fixed(kept[i].second, 3) +
             ",setpts=PTS-STARTPTS" + label + ";";
    labels += label;
  }
  // The fps after concat gives the pad a timebase it can add frames in;
  // without it the clip comes out short.
  graph += labels + "concat=n=" + std::to_string(kept.size()) + ":v=1:a=0,fps=" + std::to_string(fps) +
           ",tpad=stop_mode=clone:stop_duration=" + demo_segment_fixed(duration, 3) + ",trim=duration=" + demo_segment_fixed(duration, 3) +
           "[out]";
  std::vector<std::string> argv{"ffmpeg", "-y", "-i", moved.string(), "-filter_complex", graph, "-map", "[out]",
                                "-t", demo_segment_fixed(duration, 3)};
  argv.insert(argv.end(), encode_tail().begin(), encode_tail().end());
  argv.push_back(segment.string());
  int code = -1;
  try {
    code = base::run_process({.argv = base::media_tool_argv(argv), .merge_stderr = false}).exit_code;
  } catch (const std::exception&) {
  }
  if (code != 0) {
    fs::remove(segment, ec);
    fs::rename(moved, segment, ec);
  }
  fs::remove(moved, ec);
}

fs::path webm_to_segment(const fs::path& recording, const fs::path& output, const std::string& resolution, int fps,
                         double duration, const std::optional<std::string>& caption,
                         const std::optional<double>& crop_center, double trim_start) {
  const auto [width, height] = _parse_resolution(resolution);
  const auto argv =
      build_demo_segment_cmd(recording, output, width, height, fps, duration, caption, crop_center, trim_start);
  const auto result = base::run_process({.argv = argv, .merge_stderr = false});
  if (result.exit_code != 0)
    throw DemoSegmentError("ffmpeg demo-video failed (exit " + std::to_string(result.exit_code) + "):\n" +
                           tail_of(result.error, 2000));
  // A filter that fails on a frame lets it through unfiltered and ffmpeg
  // still exits 0: a caption would be silently missing.
  if (const auto failure = domain::rendering::filter_failure(result.error)) {
    std::error_code ec;
    fs::remove(output, ec);
    throw DemoSegmentError("ffmpeg demo-video failed (filter error):\n" + tail_of(*failure, 2000));
  }
  _excise_white_flashes(output, duration, fps);
  return output;
}

}  // namespace marketing
