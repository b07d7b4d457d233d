#pragma once
// Measured durations written back into the stored project after a render:
// scenes and narrated clips take the length of their real media, the effects
// are laid out again around them, an end-anchored scene that grew keeps its
// end through a longer incoming crossfade, and narrated clips are pinned and
// locked where the user placed them. The first measurement of a narrated clip
// is also a timing residual for the speech-timing model.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "domain/rendering/render_context.h"

namespace marketing {

namespace fs = std::filesystem;

// The container duration of `file` to the nearest tenth (ties to even), at
// least 0.1; nullopt when the file is missing or ffprobe cannot tell.
std::optional<double> _probe_segment_duration(const fs::path& file);

// Whether `segment` is its scene's `stored` length drawn in whole frames:
// its picture within a frame of it. Such a scene plays, and keeps, its
// stored length.
bool _drawn_at_length(double stored, const fs::path& segment);

// Records the estimate against the measurement of a narrated clip (stored
// form); nothing for a clip without text, an absent value or an estimate of 0
// or less. Never throws: a render never fails over its own measurements.
void _record_timing_residual(const std::string& project_id, const nlohmann::json& clip,
                             const std::optional<std::string>& project_voice, std::optional<double> estimated,
                             std::optional<double> measured) noexcept;

// "measurements.json" of `work` from the scenes and clips as they are.
void _write_measurements(const fs::path& work, const nlohmann::json& scenes, const nlohmann::json& clips);

// Promotes the measured durations of the render whose media lie in the work
// folder (`work`, else the context's, else the project's default "work"):
// only `scene_id`'s scene and only `effect_id`'s clip when given, only the
// clips of `effect_ids` when given. With `preserve_choreography` only
// durations, sources and speech fingerprints change. Nothing happens when the
// folder is missing. The members it changes are laid onto the project as
// stored at write time, so an edit saved meanwhile is kept. Throws when the
// project cannot be loaded or written.
void _promote_rendered_durations(const std::string& project_id, const fs::path& project_dir,
                                 const std::optional<std::string>& scene_id = std::nullopt,
                                 const std::optional<std::string>& effect_id = std::nullopt,
                                 const std::optional<std::set<std::string>>& effect_ids = std::nullopt,
                                 bool preserve_choreography = false,
                                 const std::optional<fs::path>& work = std::nullopt,
                                 const std::optional<domain::rendering::RenderContext>& context = std::nullopt);

}  // namespace marketing
