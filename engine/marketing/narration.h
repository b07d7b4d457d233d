#pragma once
// The spoken narration of a render: the voice-over and talking-head PIP clips
// of the effects track with text, timed by what their rendered speech really
// lasts. The caption burn, its cache key, the transcript and the caption-sync
// check all read this one list, so captions and checks describe the same
// narration.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "marketing/captions/caption_burn.h"
#include "marketing/script.h"

namespace marketing {

namespace fs = std::filesystem;

// Seconds that a voice-over or talking-head PIP clip plays of its rendered
// media: the declared window (duration minus trims, at least 0) for a clip
// trimmed at either end, since it plays a slice of a shared source; else the
// media's probed length, or the declared window when probing gives nothing.
// Never throws for a missing or unreadable media file.
double narration_effective_duration(const EffectClip& clip, const fs::path& media_path);

// The second an effect's picture starts on the render: the frame nearest
// where it is placed (its start plus trim_in, less a talking head's lead-in
// pause), the rounding the join lays its scenes by, so an effect placed at a
// scene's start shows from that scene's first frame.
double effect_picture_start(const EffectClip& clip);

// The second a voice-over's or a talking head's voice is heard from: its
// picture's start plus the voice's place within it (a talking head's pause),
// so the voice stays with its own picture.
double narration_start(const EffectClip& clip);

// The narration segments of `script` in timeline order (equal starts keep
// track order): text as stored, start = narration_start(clip), and the
// measured length of the clip's media in `work` (the render's real work
// folder) when the clip is untrimmed and the media exists, else the declared
// window; each cut at the next segment's start.
std::vector<captions::NarrationSegment> authored_narration_segments(const MarketingScript& script,
                                                                    const fs::path& work);

// The windows in which talking-head segments are on screen, which confine
// the captions; nullopt when the lists differ in length, are empty or give
// no window, so that captions then follow the narration alone. One entry per
// assembled segment: its type label, probed seconds and transitions.
std::optional<std::vector<Span>> caption_voice_windows(const std::vector<std::string>& types,
                                                       const std::vector<double>& durations,
                                                       const std::vector<std::optional<std::string>>& transitions_out,
                                                       const std::vector<std::optional<std::string>>& transitions_in);

// The segments as the caption key signs them: "text", "start", "duration".
nlohmann::json narration_json(const std::vector<captions::NarrationSegment>& segments);

}  // namespace marketing
