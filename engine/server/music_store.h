#pragma once
// The music library's store: one `music_tracks` row per track, its audio as
// files in one folder beside the database, a bounded list of past versions
// per track. Records are JSON objects (the row with its JSON columns decoded);
// every operation opens its own connection and writes whole rows.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sqlite.h"

namespace server::music {

namespace fs = std::filesystem;

// Past versions kept per track; the oldest beyond it go, files and all.
inline constexpr size_t MAX_VERSIONS = 50;

// "quorvane-music" in the folder of DB_PATH, fixed on the first call.
const fs::path& MUSIC_DIR();

// MUSIC_DIR, made with its parents.
const fs::path& _ensure_dir();

// UTC now as "%Y-%m-%dT%H:%M:%SZ".
std::string _now();

// A fresh 8-digit lower-case hex id (track, version, stem take).
std::string new_short_id();

// The record of a `music_tracks` row: JSON columns decoded (empty fallback
// for null or undecodable text), lock_seed a boolean, draft_file_path taken
// from file_path when only that is set.
nlohmann::json _row_to_dict(const base::Row& row);

// Stores `record` (which must carry its id) as one whole row: updated_at now,
// created_at defaulted to it, absent fields take the write defaults, fields
// that are not columns are dropped. Returns the record as stored. Throws
// base::SqliteError; a failed write leaves the stored row as it was.
nlohmann::json _write(const nlohmann::json& record);

// The track's record. Throws MusicError Missing "Music track '{id}' not found".
nlohmann::json _read(const std::string& track_id);

// The track's record, or nullopt when there is none.
std::optional<nlohmann::json> find_track(const std::string& track_id);

// Removes the track's row and returns it as it was at the removal, or
// nullopt when there was none; its files stay (see remove_unreferenced).
std::optional<nlohmann::json> delete_track_row(const std::string& track_id);

// Records whose scope, asset_type and project_id equal each given, non-empty
// filter, newest updated_at first.
std::vector<nlohmann::json> _list_tracks(const std::optional<std::string>& scope = std::nullopt,
                                         const std::optional<std::string>& asset_type = std::nullopt,
                                         const std::optional<std::string>& project_id = std::nullopt);

// The JSON text of the _list_tracks answer, written straight from the rows
// (a large library is never decoded and encoded again); `extra` gives each
// record's further members as text ("\"key\":value", no comma), by track id.
std::string list_tracks_text(const std::optional<std::string>& scope, const std::optional<std::string>& asset_type,
                             const std::optional<std::string>& project_id,
                             const std::function<std::string(const std::string&)>& extra);

// Stores `record` whole over the row of its id, in one immediate
// transaction that first checks the row is still there: an operation that
// read the track before a long step never brings back a track deleted
// meanwhile. Returns the record as stored. Throws MusicError Missing when the
// row is gone (nothing written), else like _write.
nlohmann::json replace_track(const nlohmann::json& record);

// Reads the track again, lets `apply` set the operation's fields and writes
// it back, all in one immediate transaction, so a long operation's result
// lands on the current row without losing edits stored meanwhile. Returns
// the stored record. Throws like _read and _write.
nlohmann::json update_track(const std::string& track_id, const std::function<void(nlohmann::json&)>& apply);

// id + "-" + suffix + ".wav" in MUSIC_DIR (folder made).
fs::path _output_path(const std::string& track_id, const std::string& suffix = "draft");

// id + "-stem-" + safe stem id (+ "-" + take id) + ".wav" in MUSIC_DIR; the
// safe id has every run of characters other than A-Z a-z 0-9 _ . - made one
// "_" and is cut to 80 characters.
fs::path _stem_output_path(const std::string& track_id, const std::string& stem_id,
                           const std::optional<std::string>& take_id = std::nullopt);

// mastered_file_path, else file_path, else draft_file_path (first set and not
// empty), else nullopt.
std::optional<std::string> _active_audio_path(const nlohmann::json& record);

// Whether `path` is a library file the store may copy, measure or delete:
// absolute and inside MUSIC_DIR once links are resolved. Paths in records are
// client-writable, so anything else counts as missing.
bool is_library_file(const std::string& path);
// A record's path when it names an existing file of the music library
// (record paths are client-writable, so anything else counts as missing).
std::optional<std::filesystem::path> library_file(const nlohmann::json& object, const char* key);

// Appends a version of the current audio to `record` in memory (the caller's
// next write stores it); prunes past MAX_VERSIONS, deleting the dropped
// versions' files that no track still names. Never throws for file trouble.
void _snapshot_version(nlohmann::json& record, const std::string& source);

// The audio's length in seconds to 3 decimals from ffprobe; nullopt when the
// file is not a library file or the tool fails.
std::optional<double> _probe_duration(const fs::path& path);

// Every file path the record names: its three audio paths and any "*path"
// text inside its versions, stems (with their alternates and takes) and
// instrument tracks.
std::vector<std::string> named_paths(const nlohmann::json& record);

// Deletes each of `paths` that is a library file and that no stored track
// other than `except_track_id` names, nor `still_named` (the caller's record
// as it will be stored). Missing files and failed deletes are ignored.
void remove_unreferenced(const std::vector<std::string>& paths, const std::string& except_track_id,
                         const nlohmann::json* still_named = nullptr);

// Copies a library file over `destination`, through a temporary sibling so a
// failed copy never leaves a half file in its place. Throws
// std::filesystem::filesystem_error.
void copy_audio(const fs::path& source, const fs::path& destination);

// Makes the rendered `wav` the current audio of a library track (see the
// publishing rules) and links it to the project. nullopt when the file,
// project or audio track is missing, or the audio track's id cannot name a
// file. Throws for file-system and database failures.
std::optional<std::string> publish_project_audio_render(const std::string& project_id,
                                                        const std::string& audio_track_id, const fs::path& wav,
                                                        const std::optional<std::string>& mood = std::nullopt,
                                                        const std::optional<int64_t>& seed = std::nullopt,
                                                        const std::string& source = "project-render",
                                                        const std::string& scope = "project");

}  // namespace server::music
