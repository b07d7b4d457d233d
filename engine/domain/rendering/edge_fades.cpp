/*
 * Burns fades from and to black into a finished video with a single ffmpeg encode. The windows are
 * first turned into an ordered list of plain and window pieces that covers the whole duration.
 * Each piece then adds its own chains to one filter graph, and a closing concat joins them in the
 * same order. A window is blended against generated black, and silence when there is sound, of its
 * own length, so the total time stays the same.
 */
#include "domain/rendering/edge_fades.h"

#include <algorithm>
#include <cstdio>

#include "base/numbers.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/publication.h"

namespace domain::rendering {

namespace fs = std::filesystem;
using domain::timeline::EdgeWindow;

namespace {

// Gaps of up to a microsecond count as floating-point noise and get no plain piece of their own.
constexpr double kEpsilon = 0.000001;

std::string secs3(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  return buf;
}

std::string cut(const FadePiece& piece) {
  return "start=" + secs3(piece.start) + ":end=" + secs3(piece.end);
}

}  // namespace

std::vector<FadePiece> _fade_pieces(const std::vector<EdgeWindow>& windows, double total) {
  std::vector<EdgeWindow> ordered = windows;
  // The stable sort lets windows with the same time keep the caller's order, and the earlier one
  // wins the shared stretch: two windows at 0 with lengths 1 and 2 become [0, 1] and [1, 2].
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const EdgeWindow& a, const EdgeWindow& b) { return a.time < b.time; });
  std::vector<FadePiece> pieces;
  double cursor = 0.0;
  for (const auto& w : ordered) {
    const double clamped = std::clamp(w.time, 0.0, total);
    // The outer max stops a negative length from putting the end before the start. With a total of
    // 10, a window at 9.5 of length 1 becomes [9.5, 10]. After a window that ended at 4, one at 3
    // of length 2 becomes [4, 5].
    const double end = std::max(clamped, std::min(clamped + w.length, total));
    const double start = std::max(clamped, cursor);
    // A window shorter than the filters' millisecond precision has nothing to play.
    if (base::round_half_even(end - start, 3) <= 0) continue;
    if (start > cursor + kEpsilon) pieces.push_back({cursor, start, false, "", ""});
    pieces.push_back({start, end, true, w.direction, w.name});
    cursor = end;
  }
  if (cursor < total - kEpsilon) pieces.push_back({cursor, total, false, "", ""});
  // Reached when no window was kept and the total is practically 0; the concat built from this
  // list needs at least one segment.
  if (pieces.empty()) pieces.push_back({0.0, total, false, "", ""});
  return pieces;
}

void _stream_copy(const fs::path& source, const fs::path& dest) {
  default_capture_runner()(
      {"ffmpeg", "-y", "-loglevel", "error", "-i", source.string(), "-c", "copy", dest.string()});
}

fs::path _apply_edge_fades(const fs::path& source, const fs::path& dest,
                           const std::vector<EdgeWindow>& windows) {
  if (windows.empty()) {
    _stream_copy(source, dest);
    return dest;
  }
  // Every name is checked, even for windows that are dropped later, so a bad one fails before any
  // probing or encoding.
  for (const auto& w : windows) require_xfade_transition(w.name);

  const double total = MediaProbeExecutor().duration(source).value_or(0.0);
  const VideoStreamFacts video = _probe_video_stream(source);
  const bool has_audio = _has_audio(source);
  const auto audio = has_audio ? _probe_audio_stream(source) : std::nullopt;
  // Generating silence takes the track's sample rate and channel count, so sound is carried only
  // when the stream probe delivered them. `audio` may be dereferenced only under this flag.
  const bool carry_audio = has_audio && audio.has_value();
  const std::string size = std::to_string(video.width) + "x" + std::to_string(video.height);

  Argv argv{"ffmpeg", "-y", "-loglevel", "error", "-i", source.string()};
  std::vector<std::string> parts;
  std::string concat_inputs;
  // Input 0 is the source. ffmpeg numbers inputs in the order of their -i options, so each
  // increment must go with exactly one clip added to argv. With sound, the first window takes 1
  // for black and 2 for silence, the second 3 and 4.
  int next_input = 1;
  const auto pieces = _fade_pieces(windows, total);
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const FadePiece& p = pieces[k];
    const std::string n = std::to_string(k);
    if (!p.is_window) {
      // Trimming keeps the original timestamps; resetting them makes each piece start at 0, as
      // concat expects of its segments.
      parts.push_back("[0:v]trim=" + cut(p) + ",setpts=PTS-STARTPTS[v" + n + "]");
      if (carry_audio) parts.push_back("[0:a]atrim=" + cut(p) + ",asetpts=PTS-STARTPTS[a" + n + "]");
    } else {
      const std::string d = secs3(p.end - p.start);
      const bool fade_in = p.direction == "in";
      const std::string black = std::to_string(next_input++);
      argv.insert(argv.end(), {"-f", "lavfi", "-i",
                               "color=c=black:s=" + size + ":r=" + video.rate + ":d=" + d});
      // The closing trim caps the footage at the window: at the end of its
      // input `fps` can repeat the last frame up to a later end-of-stream time,
      // which xfade would then play on after the transition.
      parts.push_back("[0:v]trim=" + cut(p) + ",setpts=PTS-STARTPTS,fps=" + video.rate + ",trim=end=" + d +
                      "[fv" + n + "]");
      parts.push_back("[" + black + ":v]fps=" + video.rate + "[bv" + n + "]");
      // xfade goes from its first input to its second, so black comes first for a fade in and last
      // for a fade out. Offset 0 with a duration equal to both clips makes the transition fill the
      // window exactly.
      const std::string pair = fade_in ? "[bv" + n + "][fv" + n + "]" : "[fv" + n + "][bv" + n + "]";
      parts.push_back(pair + "xfade=transition=" + p.transition + ":duration=" + d + ":offset=0[v" + n + "]");
      if (carry_audio) {
        const std::string silence = std::to_string(next_input++);
        const std::string layout = audio->channels >= 2 ? "stereo" : "mono";
        argv.insert(argv.end(), {"-f", "lavfi", "-i",
                                 "anullsrc=r=" + std::to_string(audio->sample_rate) + ":cl=" + layout +
                                     ":d=" + d});
        parts.push_back("[0:a]atrim=" + cut(p) + ",asetpts=PTS-STARTPTS[fa" + n + "]");
        const std::string apair = fade_in ? "[" + silence + ":a][fa" + n + "]" : "[fa" + n + "][" + silence + ":a]";
        parts.push_back(apair + "acrossfade=d=" + d + "[a" + n + "]");
      }
    }
    // concat takes its pads segment by segment, picture before sound: [v0][a0][v1][a1].
    concat_inputs += "[v" + n + "]" + (carry_audio ? "[a" + n + "]" : "");
  }
  const std::string count = std::to_string(pieces.size());
  parts.push_back(concat_inputs + "concat=n=" + count +
                  (carry_audio ? ":v=1:a=1[vout][aout]" : ":v=1:a=0[vout]"));
  std::string graph;
  for (const auto& part : parts) graph += (graph.empty() ? "" : ";") + part;

  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[vout]"});
  if (carry_audio) argv.insert(argv.end(), {"-map", "[aout]"});
  argv.insert(argv.end(), {"-c:v", "libx264", "-crf", "18", "-preset", "fast"});
  if (carry_audio) {
    argv.insert(argv.end(), {"-c:a", "flac", "-ar", std::to_string(audio->sample_rate)});
  } else {
    argv.push_back("-an");
  }
  const fs::path temporary = temporary_sibling(dest);
  argv.push_back(temporary.string());
  try {
    run_cmd(argv, "ffmpeg edge fade");
    promote_artifact(temporary, dest);
  } catch (...) {
    // Whether the encode or the promotion failed, the sibling is removed and the caller gets the
    // original exception.
    remove_quietly(temporary);
    throw;
  }
  return dest;
}

}  // namespace domain::rendering
