#pragma once
// Arrangement plans of a music track: named sections with energy, density
// and prompt over its duration, editable stem lanes derived from them, and
// scores of every boundary between sections. The video cues analysis
// derives the sections from a project's timeline instead: scenes become
// sections, chapter bumpers accents, narrated stretches quiet sections.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace api::music {

// 3 below 35 s, 4 below 90 s, 5 below 180 s, else 6.
int _section_count(double duration);

// The first `count` energy levels of the curve the mood's first matching
// word fragment chooses (calm/focus/clear, dramatic/epic/rising,
// punch/confident/energetic, else the default).
std::vector<int> _energy_curve(const std::string& mood, int count);

// A new planned arrangement of the track's duration (18 when empty, clamped
// to 1..300 s); the last section ends exactly at the track's end.
nlohmann::json _plan_arrangement(const nlohmann::json& track);

// One planned lane of `stem_type` for `section` (index from 0); odd or
// missing section values take defaults.
nlohmann::json _stem_for_section(const nlohmann::json& track, const nlohmann::json& section,
                                 const std::string& stem_type, int index);

// The planned lanes, at most 32: the full bed, then per section bass, drums,
// lead and riser by its energy. Plans and stores an arrangement in `track`
// first when it has no sections.
nlohmann::json _plan_stems(nlohmann::json& track);

// One BoundaryScore per pair of neighbouring sections; empty with fewer than two.
nlohmann::json _score_arrangement_boundaries(const nlohmann::json& track);

// The data object of the video template the project's extra field
// `morvenix_template` names, or {} without a reference or row. Throws
// NotFoundError when no project has the id.
nlohmann::json _project_video_template(const std::string& project_id);

// The VideoCueAnalysis of the project's timeline; `fallback` (the track)
// gives the creative values the template's music profile does not. Throws
// NotFoundError when no project has the id.
nlohmann::json _analyze_project_music_cues(const std::string& project_id, bool exclude_intro,
                                           const nlohmann::json& fallback);

}  // namespace api::music
