#pragma once
// Configuration backups (the engine database and the projects folder) and
// project exports: gzip-compressed pax tar archives whose last member is a
// manifest, so an archive can be listed and restored from its manifest alone.
// The folder listing that the asset browser shares lives in
// pellowin_core/backup.h; this module needs the database and the project
// store, which lie above the core library.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "server/models/api_records.h"
#include "server/render_runtime.h"

namespace server::backup {

// A bad archive name, manifest or import: what() is the message for the user.
Q_ERROR(BackupValueError, base::Error);
// A missing archive, import source or project folder.
Q_ERROR(BackupNotFoundError, base::Error);
// An archive that libarchive cannot open or read.
Q_ERROR(BackupArchiveError, base::Error);
// A backup whose database is damaged or is not this engine's: nothing was
// restored. what() is the message for the user.
Q_ERROR(BackupDatabaseError, base::Error);
// A restore asked for while renders run, whose state it would replace.
Q_ERROR(BackupBusyError, base::Error);

// "backups" in the core data folder.
std::filesystem::path BACKUPS_DIR();

inline constexpr const char* MANIFEST_NAME = "backup_manifest.json";
inline constexpr int MANIFEST_VERSION = 1;
inline constexpr const char* PROJECT_EXPORT_NAME = "project_data.json";
inline constexpr std::array<const char*, 1> SCOPES = {"config"};
// Logs, outputs and per-render state that a render recreates: never archived
// from a folder, at any depth.
inline constexpr std::array<const char*, 7> EXCLUDED_NAMES = {
    "meta.json",    "output.mp4", "render.log", "output.webm", "project.yaml", "thumbnail.jpg",
    "render_state.json"};

using models::BackupInfo;

// Archives the database (through SQLite's online backup) and the projects
// folder, each when it exists, into BACKUPS_DIR. Throws BackupValueError for
// a scope other than "config"; any failure leaves no archive behind.
BackupInfo create_backup(const std::string& scope = "config");

// The readable archives of BACKUPS_DIR, "created_at" descending, "path"
// empty. Archives without a readable manifest and unfinished ones are left out.
std::vector<BackupInfo> list_backups();

// Overlays the live data with configuration backup `name` of BACKUPS_DIR
// after a snapshot, then reloads what the engine holds of the restored tables
// in memory (the batch queue and its schedule, project render states; the
// composition statuses are the caller's to forget). Projects the live
// database holds and the archived one does not (made since the backup) keep
// their rows (render status, takes, archived renders, assets) over their
// folders, which a restore never removes; one that cannot be is named in
// "warnings". Nothing is written through a link below the projects folder;
// the files a link kept out are named in "warnings". Before anything is
// touched it throws BackupValueError (bad name, bad manifest, a scope other
// than "config"), BackupNotFoundError, BackupDatabaseError (an archived
// database that fails its integrity check or lacks the engine's tables),
// BackupBusyError (a render or the batch queue runs) and base::DiskFullError
// (the snapshot and the restore would not fit: the folder, the space needed
// and the space left). A disk that still fills part-way throws
// base::DiskFullError saying what was restored and naming the snapshot;
// other failures part-way throw BackupArchiveError or a file-system error.
// `queue` and `renders` are the engine's batch queue and render runtime: the
// list, the statuses and the wait list are read again from the restored
// tables.
models::RestoreResult restore_backup(const std::string& name, queue_runtime::QueueRuntime& queue,
                                     render_runtime::Runtime& renders);

// Removes archive `name` of BACKUPS_DIR. Throws BackupValueError or
// BackupNotFoundError.
void delete_backup(const std::string& name);

// backup.export_dir ("~" expanded) when it names an existing folder, else
// BACKUPS_DIR. Never throws for unreadable settings.
std::filesystem::path export_dir();

// Writes project `project_id` (asset files and payload) into export_dir().
// Throws NotFoundError (message: the id) when the store lacks the project,
// BackupNotFoundError "Project not found: {id}" when its folder is missing.
BackupInfo export_project(const std::string& project_id);

// The archive an import of `source` reads: "~" expanded; a relative name is
// looked up in export_dir(), then BACKUPS_DIR, then the working folder.
// Throws BackupNotFoundError "Import archive not found: {source}", and
// BackupValueError for an empty source or one that names a folder.
std::filesystem::path resolve_import_source(const std::string& source);

// Creates a project from a project export (under "{id}-imp{4 hex}" when the
// exported id is taken). Only what an export writes comes in: the payload and
// the asset files under "assets", their names cleaned as uploads' are; every
// other member (render outputs, "work" and "renders" folders) and a second
// copy of a name are left out and named in "warnings" and the log. Media
// paths of the payload are kept only where they name the project's own
// assets (server/media_references.h); the others are cleared and named.
// Throws BackupNotFoundError, BackupValueError (also for an archive that
// cannot be read whole, or that holds one name as a file and as a folder),
// and the project store's errors from import_project_payload; a failed
// import leaves no project folder behind.
models::ImportProjectResult import_project(const std::string& source);

// The record as a JSON object.
nlohmann::json info_to_dict(const BackupInfo& info);

}  // namespace server::backup
