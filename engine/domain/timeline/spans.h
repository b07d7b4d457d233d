#pragma once
// Where the timeline goes black or silent, and where talking heads are on
// screen. Spans are (start, end) pairs in seconds.
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <nlohmann/json_fwd.hpp>

#include "domain/timeline/transitions.h"

namespace domain::timeline {

using Span = std::pair<double, double>;

// Drops empty pairs, sorts, and merges pairs that overlap or touch (1e-9).
std::vector<Span> merge_spans(std::vector<Span> spans);

// The stretches of 0..total that no span covers, rounded; empty for total <= 0.
std::vector<Span> gaps_in(const std::vector<Span>& spans, double total);

// (start, start + duration after trims) of every segment scene with a start.
std::vector<Span> scene_spans(const nlohmann::json& scenes,
                              double base_duration = DEFAULT_TRANSITION_DURATION);

// (start, start + played length) of every effect that plays for more than 0 s.
std::vector<Span> effect_spans(const nlohmann::json& effects);

// The audible span of every track; a track without "end_at" runs to `total`.
std::vector<Span> audio_spans(const nlohmann::json& tracks, double total);

// Stretches covered by neither a scene nor an (already laid out) effect, up to
// the latest end among them.
std::vector<Span> video_gaps(const nlohmann::json& scenes, const nlohmann::json& effects,
                             double base_duration = DEFAULT_TRANSITION_DURATION);

// Stretches of 0..total that no audio track covers.
std::vector<Span> audio_gaps(const nlohmann::json& tracks, double total);

// Windows (start - margin, end + margin) of the talking-head segments, from
// the assembler's segment type labels and durations and optionally one
// transition string per boundary (as the render side builds them from its segments).
std::vector<Span> voice_windows(
    const std::vector<std::string>& seg_types, const std::vector<double>& seg_durations,
    double base_duration = DEFAULT_TRANSITION_DURATION, double margin = 0.5,
    const std::optional<std::vector<std::optional<std::string>>>& transition_overrides = std::nullopt);

}  // namespace domain::timeline
