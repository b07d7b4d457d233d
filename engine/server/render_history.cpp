/*
 * Archives renders, records failures, and looks up, edits and deletes the entries. archive_render
 * checks its inputs, looks for an identical finished row, copies the files and writes the row
 * last, so a copy that throws leaves no row behind. Records are read from the table through
 * to_record, while the file lookups ask only the disk. Calls that take a render id from outside
 * test its form before using it.
 */
#include "server/render_history.h"

#include <regex>
#include <system_error>

#include "base/hashing.h"
#include "base/sqlite.h"
#include "base/time_text.h"
#include "domain/rendering/artifact_checks.h"
#include "domain/rendering/publication.h"
#include "server/db.h"
#include "server/media.h"
#include "server/projects.h"

namespace server::render_history {

namespace {

namespace rendering = domain::rendering;

fs::path entry_dir(const std::string& project_id, const std::string& render_id) {
  return projects::_project_dir(project_id) / RENDERS_DIRNAME / render_id;
}

// Databases written before the later columns existed read them as null.
std::optional<std::string> text_or_null(const base::Row& row, const char* column) {
  return row.has(column) ? row.text(column) : std::nullopt;
}

RenderRecord to_record(const base::Row& row) {
  RenderRecord record;
  record.id = row.text("id").value_or("");
  record.project_id = row.text("project_id").value_or("");
  record.created_at = row.text("created_at").value_or("");
  record.label = text_or_null(row, "label");
  record.size_bytes = row.integer("size_bytes");
  record.duration_sec = row.real("duration_sec");
  record.resolution = text_or_null(row, "resolution");
  record.render_profile = text_or_null(row, "render_profile");
  record.voice = text_or_null(row, "voice");
  record.music = text_or_null(row, "music");
  // A null count leaves the record's default in place, so an unknown count is not turned into a
  // stored zero.
  if (auto count = row.integer("scene_count")) record.scene_count = static_cast<int>(*count);
  record.has_captions = row.integer("has_captions").value_or(0) != 0;
  auto master = text_or_null(row, "master_path");
  // Taken from the stored path text, not from the disk; an empty path counts as no master.
  record.has_master = master && !master->empty();
  record.approved_at = text_or_null(row, "approved_at");
  record.approval_reason = text_or_null(row, "approval_reason");
  auto status = text_or_null(row, "status");
  // A null or empty status reads as done. The insert in archive_render does not name this column,
  // so its rows start with the table's default.
  record.status = (status && !status->empty()) ? *status : "done";
  record.error = text_or_null(row, "error");
  record.output_digest = text_or_null(row, "output_digest");
  record.master_digest = text_or_null(row, "master_digest");
  return record;
}

bool present(const fs::path& path) {
  // With the error_code form, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

bool fit_video(const fs::path& path) {
  return rendering::validate_media_artifact(path, /*require_video=*/true, false, /*positive_duration=*/true).first;
}

// The first free id of the local time: "YYYYmmdd-HHMMSS", then "-1", "-2", ...
template <typename Taken>
std::string choose_id(Taken&& taken) {
  const std::string stamp = base::local_stamp();
  std::string id = stamp;
  for (int n = 1; taken(id); ++n) id = stamp + "-" + std::to_string(n);
  return id;
}

// An id is free only when neither a folder nor a row has it: an archive and
// a failure in the same second must not share one entry.
bool id_taken(base::Connection& db, const std::string& project_id, const std::string& id) {
  return present(entry_dir(project_id, id)) ||
         db.query_one("SELECT 1 FROM render_history WHERE project_id = ? AND id = ?", {project_id, id}).has_value();
}

std::optional<fs::path> entry_file(const std::string& project_id, const std::string& render_id, const char* name) {
  // The form check comes before the path is built: an id of digits and hyphens can hold neither a
  // slash nor "..", so it cannot lead out of the renders folder. A malformed id and a missing file
  // give the same empty result.
  if (!is_render_id(render_id)) return std::nullopt;
  fs::path path = entry_dir(project_id, render_id) / name;
  if (!present(path)) return std::nullopt;
  return path;
}

}  // namespace

bool is_render_id(const std::string& render_id) {
  static const std::regex form(R"(\d{8}-\d{6}(-\d+)?)");
  // regex_match must cover the whole string, so text before or after the id form makes it fail.
  return std::regex_match(render_id, form);
}

std::optional<RenderRecord> archive_render(const std::string& project_id, const fs::path& video,
                                           const ArchiveInputs& inputs) {
  if (!fit_video(video)) return std::nullopt;

  std::optional<fs::path> master;
  // A master named by the caller is the only candidate: if it is missing, the render is archived
  // without one. Otherwise, for "a.mp4", "a.master.mkv" in the same folder is tried first and then
  // the shared "output.master.mkv".
  if (inputs.master) {
    if (present(*inputs.master)) master = inputs.master;
  } else {
    fs::path beside = video;
    beside.replace_extension(".master.mkv");
    fs::path shared = video.parent_path() / "output.master.mkv";
    if (present(beside)) master = beside;
    else if (present(shared)) master = shared;
  }
  // A missing master is accepted, but one that exists and fails the check stops the whole archive
  // before anything is written.
  if (master && !fit_video(*master)) return std::nullopt;

  // Captions that fail their check are left out without failing the archive. The resulting flag,
  // not the mere presence of a path, is what the duplicate search and the row use.
  bool captions = inputs.captions && rendering::validate_srt_artifact(*inputs.captions).first;
  std::string output_digest = base::sha256_file(video);
  std::optional<std::string> master_digest;
  if (master) master_digest = base::sha256_file(*master);

  if (!inputs.force_new_take) {
    auto db = _get_conn();
    // IS is needed for the profile because "= NULL" is never true in SQL, so two renders without a
    // profile would not match. The master's digest is not compared: the same video with another
    // master still returns the earlier entry. The newest match wins, and failed attempts are
    // passed over by the status test.
    auto row = db.query_one(
        "SELECT * FROM render_history WHERE project_id = ? AND render_profile IS ? AND output_digest = ? "
        "AND has_captions = ? AND status = 'done' ORDER BY created_at DESC LIMIT 1",
        {project_id, inputs.render_profile, output_digest, captions ? 1 : 0});
    if (row) return to_record(*row);
  }

  // The connection lives only inside this lambda, so it is not held during the file copies that
  // follow.
  std::string render_id = [&] {
    auto db = _get_conn();
    return choose_id([&](const std::string& id) { return id_taken(db, project_id, id); });
  }();
  fs::path folder = entry_dir(project_id, render_id);
  fs::create_directories(folder);

  // The names given to the copies are the ones the render_*_path lookups ask for, whatever the
  // source files were called; change both together.
  rendering::publish_copy(video, folder / "video.mp4");
  std::optional<std::string> archived_master;
  if (master) {
    rendering::publish_copy(*master, folder / "master.mkv");
    archived_master = (folder / "master.mkv").string();
  }
  // An unfit thumbnail is skipped, and the entry is still made.
  if (inputs.thumbnail && rendering::validate_image_artifact(*inputs.thumbnail).first)
    rendering::publish_copy(*inputs.thumbnail, folder / "thumb.jpg");
  if (captions) rendering::publish_copy(*inputs.captions, folder / "captions.srt");

  // A project passed by the caller describes the render as given. The stored one is loaded only in
  // its absence, and may have been edited since the render.
  std::optional<models::ProjectData> project = inputs.project;
  if (!project) {
    try {
      project = projects::load_project(project_id);
    } catch (const std::exception&) {
      // The archive still records the render; the project fields stay empty.
    }
  }

  RenderRecord record;
  record.id = render_id;
  record.project_id = project_id;
  record.created_at = base::iso_utc();
  std::error_code ec;
  // On failure file_size returns a huge value, so the size is stored only when no error was set.
  auto size = fs::file_size(video, ec);
  if (!ec) record.size_bytes = static_cast<int64_t>(size);
  record.duration_sec = probe_duration(video);
  if (project) {
    record.resolution = project->output_resolution;
    record.voice = project->voice;
    record.music = project->music;
    record.scene_count = static_cast<int>(project->scenes.size());
  }
  record.render_profile = inputs.render_profile;
  record.has_captions = captions;
  record.has_master = archived_master.has_value();
  record.output_digest = output_digest;
  record.master_digest = master_digest;

  // The values are bound by position and must keep the order of the column list; the label is a
  // literal NULL at the end. OR REPLACE drops a whole row with the same key, including columns not
  // listed here such as the approval.
  projects::tx([&](base::Connection& db) {
    db.execute("INSERT OR REPLACE INTO render_history (id, project_id, created_at, size_bytes, duration_sec, "
               "resolution, voice, music, scene_count, render_profile, has_captions, master_path, output_digest, "
               "master_digest, label) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)",
               {record.id, project_id, record.created_at, record.size_bytes, record.duration_sec, record.resolution,
                record.voice, record.music, record.scene_count, record.render_profile, captions ? 1 : 0,
                archived_master, output_digest, master_digest});
    return 0;
  }, base::TxMode::immediate);
  return record;
}

RenderRecord record_render_failure(const std::string& project_id, const std::string& error,
                                   const std::string& status) {
  RenderRecord record;
  record.project_id = project_id;
  record.status = status;
  record.error = error;
  record.created_at = base::iso_utc();
  projects::tx([&](base::Connection& db) {
    // The id is chosen inside the immediate transaction, which already holds the write lock, so no
    // other writer can insert the same id between the test and the insert. Folders are tested too,
    // although a failure creates none.
    record.id = choose_id([&](const std::string& id) { return id_taken(db, project_id, id); });
    db.execute("INSERT INTO render_history (id, project_id, created_at, status, error) VALUES (?, ?, ?, ?, ?)",
               {record.id, project_id, record.created_at, status, error});
    return 0;
  }, base::TxMode::immediate);
  return record;
}

std::vector<RenderRecord> list_renders(const std::string& project_id) {
  auto db = _get_conn();
  std::vector<RenderRecord> out;
  for (const auto& row :
       db.query("SELECT * FROM render_history WHERE project_id = ? ORDER BY created_at DESC", {project_id}))
    out.push_back(to_record(row));
  return out;
}

std::optional<RenderRecord> get_render(const std::string& project_id, const std::string& render_id) {
  if (!is_render_id(render_id)) return std::nullopt;
  auto db = _get_conn();
  auto row = db.query_one("SELECT * FROM render_history WHERE project_id = ? AND id = ?", {project_id, render_id});
  if (!row) return std::nullopt;
  return to_record(*row);
}

std::optional<fs::path> render_video_path(const std::string& project_id, const std::string& render_id) {
  return entry_file(project_id, render_id, "video.mp4");
}
std::optional<fs::path> render_thumb_path(const std::string& project_id, const std::string& render_id) {
  return entry_file(project_id, render_id, "thumb.jpg");
}
std::optional<fs::path> render_captions_path(const std::string& project_id, const std::string& render_id) {
  return entry_file(project_id, render_id, "captions.srt");
}
std::optional<fs::path> render_master_path(const std::string& project_id, const std::string& render_id) {
  return entry_file(project_id, render_id, "master.mkv");
}

std::optional<RenderRecord> set_approved(const std::string& project_id, const std::string& render_id, bool approved,
                                         const std::optional<std::string>& reason) {
  if (!is_render_id(render_id)) return std::nullopt;
  // Withdrawing an approval stores a null time. The reason is written as given in both cases, so a
  // call without one clears the earlier reason.
  std::optional<std::string> at;
  if (approved) at = base::iso_utc();
  projects::tx([&](base::Connection& db) {
    return db.execute("UPDATE render_history SET approved_at = ?, approval_reason = ? WHERE project_id = ? AND id = ?",
                      {at, reason, project_id, render_id});
  }, base::TxMode::immediate);
  // Reading the row back gives the caller the stored state, and an empty result when the update
  // matched no row.
  return get_render(project_id, render_id);
}

std::optional<RenderRecord> set_label(const std::string& project_id, const std::string& render_id,
                                      const std::optional<std::string>& label) {
  if (!is_render_id(render_id)) return std::nullopt;
  // An empty label is stored as null, so "no label" has a single form in the table.
  std::optional<std::string> stored = (label && !label->empty()) ? label : std::nullopt;
  projects::tx([&](base::Connection& db) {
    return db.execute("UPDATE render_history SET label = ? WHERE project_id = ? AND id = ?",
                      {stored, project_id, render_id});
  }, base::TxMode::immediate);
  return get_render(project_id, render_id);
}

bool delete_render(const std::string& project_id, const std::string& render_id) {
  if (!is_render_id(render_id)) return false;
  int deleted = projects::tx([&](base::Connection& db) {
    return db.execute("DELETE FROM render_history WHERE project_id = ? AND id = ?", {project_id, render_id});
  }, base::TxMode::immediate);
  fs::path folder = entry_dir(project_id, render_id);
  if (present(folder)) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return true;
  }
  // Failed renders have a row but no folder, so the row count decides for them. A folder left
  // without a row, as after an interrupted archive, is removed above and answers true.
  return deleted > 0;
}

}  // namespace server::render_history
