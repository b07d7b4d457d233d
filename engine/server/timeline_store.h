#pragma once
// Reviewed, undoable edits of a project's timeline (its scenes, effect clips
// and audio tracks columns). Previews compute a proposal and write nothing;
// applies write the timeline and, in the same transaction, one row of
// timeline_revisions holding complete before and after snapshots of all
// three lists; the baseline records such a row without an edit, and a
// restore writes one side of a revision back without recording a new one.
// These writes bypass the project save (no text policy, no re-derivation).
//
// A revision is returned as {"id", "project_id", "created_at", "kind",
// "before", "after"}, each side {"scenes", "effects_tracks", "audio_tracks"}
// with the parsed lists. Unknown projects (and revisions the project does not
// have) raise NotFoundError; a failed write rolls back the row and the
// revision together.
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/models/project.h"
#include "server/models/timeline_api.h"

namespace server::timeline_store {

using IdSet = std::set<std::string>;

// {"scenes", "effects_tracks", "audio_tracks"}: the stored forms of the
// document's lists (scenes compact, clips and tracks without null fields).
nlohmann::json stored_timeline(const models::ProjectData& project);

// Video and audio gaps of lists already laid out (layout runs once, in the caller).
models::TimelineGaps gaps_from_laid_out_timeline(const nlohmann::json& scenes, const nlohmann::json& effects,
                                                 const nlohmann::json& tracks);

// The gaps of a project document: its stored forms, the capture markers of
// its demo scenes (loaded when `markers` is null), effects laid out.
models::TimelineGaps compute_project_gaps(const models::ProjectData& project,
                                          const nlohmann::json* markers = nullptr);

// Every revision of the project as a JSON array, newest created_at first,
// equal times later insert first.
nlohmann::json list_timeline_revisions(const std::string& project_id);

// Moves the selected audio tracks whose anchor proposes a new start (resolved,
// changed, unlocked). The revision carries "changed_track_ids"; nullopt when
// nothing moved (an empty selection reads nothing at all).
std::optional<nlohmann::json> apply_selected_audio_alignment(const std::string& project_id,
                                                             const IdSet& track_ids);

// {"before", "after"}: effects laid out from their anchors, movable audio
// tracks at their proposed starts. Writes nothing.
nlohmann::json preview_full_linked_reflow(const std::string& project_id);
// Writes the reflow's after side; nullopt when it equals the before side.
std::optional<nlohmann::json> apply_full_linked_reflow(const std::string& project_id);

// A "baseline" revision with the three column texts, as stored, on both
// sides; the project row is not touched.
nlohmann::json save_timeline_baseline(const std::string& project_id);

// Writes the revision's before ("undo") or after ("redo") texts back as
// stored, with updated_at now; returns the project document. Throws
// base::ValueError for any other direction before touching the database.
models::ProjectData restore_timeline_revision(const std::string& project_id, const std::string& revision_id,
                                              const std::string& direction);

// {"changes", "total_changes", "violations", "total_violations",
// "coverage_gaps", "total_coverage_gaps", "coverage_changes"} of the stored
// timeline, every voice timed through calibrated_timing. Writes nothing.
nlohmann::json preview_narration_fit(const std::string& project_id);

// Writes the selected fit changes (all when `change_ids` is absent) and the
// named coverage fixes (none unless `coverage_ids` names some), the fixes
// proposed on the fitted copies. The revision carries "changed_clip_ids";
// nullopt when nothing was written.
std::optional<nlohmann::json> apply_narration_fit(const std::string& project_id,
                                                  const std::optional<IdSet>& change_ids = std::nullopt,
                                                  const std::optional<IdSet>& coverage_ids = std::nullopt);

}  // namespace server::timeline_store
