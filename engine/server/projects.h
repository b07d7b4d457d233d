#pragma once
// The project store: every project is one row of `projects` plus one folder
// in PROJECTS_DIR. Reads go through load_project; writes through
// update_project and the narrow operations below (capture markers, render
// status, outputs, provenance, music links). Every operation opens and closes
// its own connection (_get_conn); writes run in one transaction each, roll
// back on any error and pass it on. Unknown projects raise NotFoundError
// (server/store_errors.h) carrying the id.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sqlite.h"
#include "server/db.h"
#include "server/hyperframes_store.h"
#include "server/models/project.h"
#include "server/scene_codec.h"

namespace server::projects {

namespace fs = std::filesystem;
using models::AudioTrackModel;
using models::CreateProjectRequest;
using models::ProjectData;
using models::ProjectMeta;
using models::TimelinePrefs;
using models::UpdateProjectRequest;

// The stored form of scenes, offered here so that callers reach the whole
// project model through the store.
using server::_migrate_lower_third_scenes;
using server::_scene_from_dict;
using server::_scene_to_dict;

// ---- Location and connections ----------------------------------------------

// The folder of `project_id` (not created; PROJECTS_DIR is). Throws
// NotFoundError when the id is not one plain path component (empty, ".",
// "..", a separator): such an id can name no project.
fs::path _project_dir(const std::string& project_id);

// Whether an id taken from outside (an import) can name a project: one plain
// path component without control characters. A line break in it would split
// the entries of the lists the render hands to ffmpeg.
bool is_usable_project_id(const std::string& project_id);

// The project's "assets" folder, not created.
fs::path get_assets_dir(const std::string& project_id);

// A connection for reading (no transaction), closed when it goes out of scope.
base::Connection db_conn();

// Runs `work(db)` on a fresh store connection between BEGIN (or BEGIN
// IMMEDIATE) and COMMIT; any exception rolls back and passes on.
template <typename Work>
auto tx(Work&& work, base::TxMode mode = base::TxMode::deferred) {
  auto db = _get_conn();
  return base::with_tx(db, mode, std::forward<Work>(work));
}

// ---- Ids -------------------------------------------------------------------

// The slug of a name: lower case; only letters, digits (any script), "_",
// white space and "-" kept; every run of white space, "_" and "-" made one
// "-"; "-" stripped from both ends; the first 32 characters.
std::string slugify(const std::string& name);

// slugify(name) + "-" + 8 random lower-case hex digits.
std::string make_project_id(const std::string& name);

// ---- Documents -------------------------------------------------------------

// The document of a `projects` row: column defaults for empty values, legacy
// scene positions upgraded, legacy lower-third scenes turned into effect
// clips, and every scene, clip, track or group that does not validate left
// out with a WARNING. Throws when a list column is not a JSON array of
// objects or a scalar column does not fit the document.
ProjectData _row_to_project(const base::Row& row);

// Every project's metadata, newest updated_at first.
std::vector<ProjectMeta> list_projects();

// Throws NotFoundError when no row has the id.
ProjectData load_project(const std::string& project_id);

// The project's extra fields as an object ({} when unreadable). Throws
// NotFoundError when no row has the id.
nlohmann::json load_extra_fields(const std::string& project_id);

// Makes the folder (with "assets"), then inserts the row; returns it as read
// back. The folder stays when the insert fails.
ProjectData create_project(const CreateProjectRequest& request);

// Removes the project's music links, its own media assets, its timeline
// settings and its row in one
// transaction (cascades take markers, provenance, residuals and revisions),
// then its folder, never following symbolic links out of it. Throws
// NotFoundError for an unknown id, changing nothing.
void delete_project(const std::string& project_id);

// Whether a project row has that id.
bool project_exists(const std::string& project_id);

// Every project's id, name and stored render status, in no set order.
struct ProjectState {
  std::string id, name;
  std::optional<std::string> render_status;
};
std::vector<ProjectState> list_project_states();

// Test and benchmark projects, which the projects list hides.
bool is_fixture_project(const ProjectMeta& meta);

// Position and record of the first audio track with `track_id`.
std::optional<std::pair<size_t, AudioTrackModel>> find_audio_track(const ProjectData& project,
                                                                  const std::string& track_id);

// The project's brand resolved up the brand tree; a brand that no longer
// exists resolves as the root brand. Throws NotFoundError for an unknown
// project.
hyperframes_store::ResolvedBrand resolve_project_brand(const std::string& project_id);

// ---- Timeline view settings (do not check that the project exists) --------

// Defaults without a row; unreadable guides read as none.
TimelinePrefs load_timeline_prefs(const std::string& project_id);
// Inserts or replaces the row; returns it as read back.
TimelinePrefs save_timeline_prefs(const std::string& project_id, const TimelinePrefs& prefs);
void delete_timeline_prefs(const std::string& project_id);
// The same inside the caller's transaction.
void delete_timeline_prefs(base::Connection& c, const std::string& project_id);

// ---- Save ------------------------------------------------------------------

// Applies `request` to the stored project and returns it as read back, with
// text_policy_fixes set to this save's text-policy fixes. Media cards whose
// source changed are measured first, outside any lock; then the row is read
// again, the save computed from it and written in one BEGIN IMMEDIATE
// transaction, so concurrent saves of other columns are never lost. Items
// that failed validation on load are written back after the valid items of
// their list. Throws NotFoundError, InvalidInputError for a group naming an
// unknown member, base::ValidationError at ("body", list, index, "id") for a
// scene, effect clip or audio track id that cannot name the render's files
// (the render's own rule, domain::rendering::usable_file_name), and
// base::ValidationError at ("body", list, index, field) on a confined engine
// for a media path, screenshot or audio source whose file lies outside the
// allowed folders (server/media_references.h); nothing is written when it
// throws.
ProjectData update_project(const std::string& project_id, const UpdateProjectRequest& request);

// The same save with the request that `make` builds from the project as
// stored, inside the save's own BEGIN IMMEDIATE transaction, so a change
// computed from an older read can be laid onto whatever was saved since.
// Media cards whose source `make` changes are not measured; the request it
// builds is refused as above.
ProjectData update_project(const std::string& project_id,
                           const std::function<UpdateProjectRequest(const ProjectData&)>& make);

// SHA-256 hex of the canonical JSON of the speech clip's speed (1.0 when
// unset), white-space-folded text and voice (the clip's, else
// `project_voice`, else "").
std::string pip_speech_fingerprint(const nlohmann::json& clip,
                                   const std::optional<std::string>& project_voice = std::nullopt);

// The probed duration of a media card's source: the stored file of its
// "asset_id" (looked up on `db`), else its "path"; nullopt when there is no
// source or it cannot be measured. Files of `project_id`'s folder are always
// measurable (see probe_duration in server/media.h).
std::optional<double> _media_card_duration(base::Connection& db, const nlohmann::json& card,
                                           const std::optional<std::string>& project_id = std::nullopt);

// Gives every stored audio track without any anchor key a "timeline" anchor
// at its start_at, leaving start_at alone; returns how many. Writes nothing
// when none needed one. Throws NotFoundError.
int backfill_audio_track_anchors(const std::string& project_id);

// ---- Capture markers -------------------------------------------------------

// Marker id -> seconds.
using MarkerSet = std::map<std::string, double>;
// Scene id -> its markers.
using SceneMarkers = std::map<std::string, MarkerSet>;

// The accepted entries of a capture's "markers" array: objects with a
// non-empty "id" and a "t" that reads as a number not below 0; a later entry
// replaces an earlier one with the same id. Anything else gives none.
MarkerSet _validated_capture_markers(const nlohmann::json& markers);

// Replaces the scene's rows with `markers` in one transaction.
void replace_capture_markers(const std::string& project_id, const std::string& scene_id,
                             const MarkerSet& markers);

// Replaces the scene's rows with the accepted "markers" of a capture track.
void publish_capture_markers(const std::string& project_id, const std::string& scene_id,
                             const nlohmann::json& track);

// Publishes the markers of every demo scene's "work/<scene id>/cursor_track.json";
// scenes without a readable capture keep their rows. Returns the markers
// written.
int backfill_capture_markers(const std::string& project_id, const nlohmann::json& scenes);

// The stored markers of the demo scenes among `scenes` (stored form); no
// query when there is none. On `db` when given.
SceneMarkers load_capture_markers(const std::string& project_id, const nlohmann::json& scenes,
                                  base::Connection* db = nullptr);

// The markers as a JSON object, as the timeline math takes them.
nlohmann::json markers_json(const SceneMarkers& markers);

// ---- Render status, outputs, storyboard, provenance -----------------------

// Sets render_status (and updated_at; last_render too for "done"; the
// thumbnail when one is given and not empty). Throws InvalidInputError for a
// status other than "idle", "rendering", "done" and "error". `output_path`
// is accepted and not stored. An unknown id changes nothing.
void set_render_status(const std::string& project_id, const std::string& status,
                       const std::optional<std::string>& output_path = std::nullopt,
                       const std::optional<std::string>& thumbnail = std::nullopt);

// The review fields to change; an unset member is left alone. `review_note`
// set to nullopt inside the outer optional clears the note.
struct ReviewUpdate {
  std::optional<std::string> review_status;
  std::optional<bool> needs_work;
  std::optional<std::optional<std::string>> review_note;
};
// Writes the given review fields, never updated_at; nothing at all when none
// is given.
void set_review_status(const std::string& project_id, const ReviewUpdate& update);

// Every project left at "rendering" becomes "error" (updated_at kept),
// except those for which `still_running` says their render goes on; returns
// the ids it changed.
std::vector<std::string> reconcile_stale_render_status(
    const std::function<bool(const std::string& project_id)>& still_running = {});

// The recorded output of the latest render when that file exists, else the
// project folder's "output.mp4" or "output.webm"; nullopt otherwise.
std::optional<fs::path> get_output_path(const std::string& project_id);
// The project folder's "output.master.mkv" when it exists.
std::optional<fs::path> get_master_output_path(const std::string& project_id);
// The ".srt" beside the recorded output when it exists, else "output.srt".
std::optional<fs::path> get_transcript_path(const std::string& project_id);

// Replaces the timeline lists (stored objects, unchanged) and writes the
// storyboard text, resolution and caption settings in one transaction.
void write_timeline_and_storyboard(const std::string& project_id, const nlohmann::json& scenes,
                                   const nlohmann::json& audio_tracks, const nlohmann::json& effects,
                                   const std::string& output_resolution, const std::string& storyboard,
                                   bool captions = false, const std::string& caption_style = "word_pop");

// nullopt for an unknown project, "" for one not compiled from a storyboard.
std::optional<std::string> get_storyboard_source(const std::string& project_id);

// Key-sorted JSON with ", " and ": " separators and ASCII escapes.
std::string normalize_provenance(const nlohmann::json& provenance);

// Inserts or replaces the row of (project, artifact).
void record_render_provenance(const std::string& project_id, const std::string& artifact_id,
                              const std::string& kind, const std::string& artifact_path,
                              const std::string& cache_key, const nlohmann::json& provenance);
// The recorded object when the row names exactly `artifact_path` and holds a
// JSON object; nullopt ("cannot tell") otherwise.
std::optional<nlohmann::json> load_render_provenance(const std::string& project_id,
                                                     const std::string& artifact_id,
                                                     const std::string& artifact_path);
void delete_render_provenance(const std::string& project_id, const std::string& artifact_id);

// Projects with a "hyperframes" clip naming the composition, in list order;
// projects that fail to load are skipped.
std::vector<ProjectMeta> list_projects_using_hyperframes_composition(const std::string& composition_id);

// ---- Music links -----------------------------------------------------------

// Links once; linking again keeps the first time.
void link_track_to_project(const std::string& track_id, const std::string& project_id);
// Removes the link and, in the same transaction, every stored audio track of
// the project naming the track, and those tracks from its groups (a group
// left with fewer than 2 members is dissolved), and the project's music bed
// when it names the track. No error for a missing link or project;
// updated_at is kept.
void unlink_track_from_project(const std::string& track_id, const std::string& project_id);
// Oldest link first.
std::vector<std::string> list_projects_for_track(const std::string& track_id);
// Every project that uses the track: the linked ones (oldest link first),
// then, oldest project first, every other project whose audio tracks or
// music bed name it (copies, templates and imports carry beds without links).
std::vector<std::string> list_projects_using_track(const std::string& track_id);
std::vector<std::string> list_tracks_for_project(const std::string& project_id);
// Every link in one read: track id -> project ids, oldest link first.
std::map<std::string, std::vector<std::string>> list_track_links();
// The first non-empty of the track's mastered, plain and draft file paths.
std::optional<std::string> get_music_track_active_path(const std::string& track_id);
// "rm_" + project id + "_" + audio track id.
std::string project_owned_music_track_id(const std::string& project_id, const std::string& audio_track_id);

}  // namespace server::projects
