#pragma once
// The render's frames as the timeline's seconds give them: one rounding for
// the join, the tracks, the effects, the voices, the captions and the
// transcript, so whatever is placed at a scene's start lands on its first
// frame.
#include <string>

namespace domain::timeline {

// The frame nearest `seconds` at the render's rate (a half up; 0 for
// anything at or before 0), counted from whole microseconds, so a second
// summed from lengths such as 1.01 s lands on one frame however the sum
// rounded in its last bits. 1.01 s -> 30, 1.02 s -> 31, 12.12 s -> 364.
long nearest_frame(double seconds);

// The second frame `frame` starts at: 31 -> 1.0333...
double frame_seconds(long frame);

// `seconds` moved onto the frame nearest it: frame_seconds(nearest_frame(s)).
double on_frame(double seconds);

// `seconds` as an ffmpeg `adelay` argument for both channels ("1033.333333|1033.333333"):
// fractional milliseconds, so a sound laid on a frame starts on it, not up
// to half a millisecond off.
std::string delay_both_channels(double seconds);

}  // namespace domain::timeline
