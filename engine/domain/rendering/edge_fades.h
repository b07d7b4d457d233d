#pragma once
// The edge-fade pass of the master chain: fades from and to black burned
// into the assembled master, each played as the chosen xfade transition
// against a generated black clip, without adding time.
#include <filesystem>
#include <string>
#include <vector>

#include "domain/timeline/positions.h"

namespace domain::rendering {

// One stretch of the master: plain footage, or a fade window over it.
struct FadePiece {
  double start = 0.0;
  double end = 0.0;
  bool is_window = false;
  std::string direction;   // "in" or "out" for a window
  std::string transition;  // xfade name for a window
  bool operator==(const FadePiece&) const = default;
};

// Cuts [0, total] into plain pieces and window pieces. Windows are taken in
// time order, cut at the master's end and dropped when empty; a window that
// overlaps the previous one starts at that one's end, so no footage is shown
// twice and the pieces add up to `total`.
std::vector<FadePiece> _fade_pieces(const std::vector<domain::timeline::EdgeWindow>& windows,
                                    double total);

// Writes `source` with the fade windows burned in to `dest` and returns
// `dest`. Without windows it is a stream copy. Throws FilterValueError for a
// transition xfade does not know (before ffmpeg runs), MediaProbeError when
// the video cannot be probed, and CommandFailed "ffmpeg edge fade failed
// (exit N):" with ffmpeg's error tail. `source` is never changed on failure,
// and `dest` is replaced only by a finished file.
std::filesystem::path _apply_edge_fades(const std::filesystem::path& source,
                                        const std::filesystem::path& dest,
                                        const std::vector<domain::timeline::EdgeWindow>& windows);

// Copies the streams of `source` into `dest`; ffmpeg's exit status is not
// looked at (the caller checks the result when it matters).
void _stream_copy(const std::filesystem::path& source, const std::filesystem::path& dest);

}  // namespace domain::rendering
