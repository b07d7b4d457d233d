#pragma once
// The allowed texts of fields that both the API records and the render
// model's records validate, stated once so the two never drift. The order of
// each list is the order a refusal names them in ("Input should be 'a' or
// 'b'").
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace server::models {

// Kinds of timeline clip (an effects-track item).
inline const std::vector<std::string> EFFECT_CLIP_KINDS = {"composition", "talking_head_pip", "voiceover",
                                                           "hyperframes", "lower_third"};
// The clip kinds that speak: their text is voiced, and the voice sets their
// timing.
inline const std::vector<std::string> SPEECH_CLIP_KINDS = {"voiceover", "talking_head_pip"};
// Whether a clip of `kind` speaks (one of SPEECH_CLIP_KINDS).
inline bool is_speech_kind(std::string_view kind) {
  return std::find(SPEECH_CLIP_KINDS.begin(), SPEECH_CLIP_KINDS.end(), kind) != SPEECH_CLIP_KINDS.end();
}

inline const std::vector<std::string> SCENE_ANIMATIONS = {"fade_in_slide_up", "slide_in_right", "zoom_pan",
                                                          "slow_push_in",     "drift",          "punch_in"};
inline const std::vector<std::string> SCENE_LABELS = {"intro", "outro", "b_roll", "bumper"};
// The API's order; the render model names them the other way round in its
// refusal and keeps its own list (same values, checked by a test).
inline const std::vector<std::string> CAPTURE_MODES = {"screenshots", "video"};
inline const std::vector<std::string> DUCKING_LEVELS = {"off", "subtle", "balanced", "strong"};
inline const std::vector<std::string> ANCHOR_KINDS = {"timeline", "scene", "marker"};
inline const std::vector<std::string> PIP_SHAPES = {"rect", "rounded", "circle"};
inline const std::vector<std::string> AVATAR_MODES = {"card", "keyed"};
inline const std::vector<std::string> ANIMATIONS_IN = {"none", "fade", "slide_left", "slide_right"};
inline const std::vector<std::string> ANIMATIONS_OUT = {"none", "fade"};
inline const std::vector<std::string> LOWER_THIRD_SIDES = {"left", "right"};
inline const std::vector<std::string> CAPTION_STYLES = {"word_pop",  "karaoke",  "fade_emphasis",
                                                        "typewriter", "rise_in", "stationary"};
inline const std::vector<std::string> MASTERING_TARGETS = {"off", "social", "standalone", "narration", "cinematic"};

}  // namespace server::models
