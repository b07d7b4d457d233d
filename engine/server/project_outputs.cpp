// The narrow writes and lookups of the render side: render and review
// status, the start-up repair, output files, the compiled timeline with its
// storyboard, recorded provenance and the users of an HTML-block composition.
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/time_text.h"
#include "server/projects.h"
#include "server/projects_internal.h"
#include "server/render_state.h"
#include "server/store_errors.h"

namespace server::projects {

using nlohmann::json;
namespace {

// The values set_render_status accepts. reconcile_stale_render_status spells "rendering" and
// "error" out in its SQL, so renaming a status here means changing it there too.
const char* const RENDER_STATUSES[] = {"idle", "rendering", "done", "error"};

// The error_code overload makes a path that cannot be examined count as absent instead of throwing
// out of a lookup.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The order of `names` is the order of preference: the first one present in `dir` wins, and
// nullopt means none is there.
std::optional<fs::path> first_existing(const fs::path& dir, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (file_exists(dir / name)) return dir / name;
  return std::nullopt;
}

// The output path the render state records, whether or not it still exists.
std::optional<fs::path> recorded_output(const std::string& project_id) {
  auto db = db_conn();
  auto state = load_state(project_id, &db);
  // An empty recorded path counts as none, so callers fall back to the default file names.
  if (!state || !state->output_path || state->output_path->empty()) return std::nullopt;
  return fs::path(*state->output_path);
}

}  // namespace

// The UPDATE grows with its optional columns, and each "?" must be matched by a parameter pushed
// in the same order. For "done" with a thumbnail these are status, now, now, thumbnail, id. An
// unknown project id matches no row and raises no error here.
void set_render_status(const std::string& project_id, const std::string& status,
                       const std::optional<std::string>& /*output_path*/, const std::optional<std::string>& thumbnail) {
  bool known = false;
  for (const char* s : RENDER_STATUSES) known = known || status == s;
  // Any other value would make the project fail to load from then on.
  if (!known) throw InvalidInputError("Unknown render status '" + status + "'");
  auto now = base::iso_utc();
  std::string sql = "UPDATE projects SET render_status = ?, updated_at = ?";
  base::SqlParams params{status, now};
  // Only a finished render moves last_render; it gets the same timestamp as updated_at.
  if (status == "done") {
    sql += ", last_render = ?";
    params.emplace_back(now);
  }
  // A missing or empty thumbnail leaves the stored one in place.
  if (thumbnail && !thumbnail->empty()) {
    sql += ", thumbnail = ?";
    params.emplace_back(*thumbnail);
  }
  sql += " WHERE id = ?";
  params.emplace_back(project_id);
  tx([&](base::Connection& c) { c.execute(sql, params); });
}

// Writes just the fields present in `update`: with needs_work and review_note set, the SET list
// becomes "needs_work = ?, review_note = ?". updated_at is left alone, unlike in
// set_render_status.
void set_review_status(const std::string& project_id, const ReviewUpdate& update) {
  std::string sets;
  base::SqlParams params;
  // Column names are joined into the SQL as text, so pass literals only; values are always bound.
  auto add = [&](const char* column, base::SqlParam value) {
    sets += (sets.empty() ? "" : ", ") + std::string(column) + " = ?";
    params.push_back(std::move(value));
  };
  if (update.review_status) add("review_status", *update.review_status);
  if (update.needs_work) add("needs_work", *update.needs_work);
  if (update.review_note) add("review_note", *update.review_note);
  // An empty SET list would be invalid SQL.
  if (sets.empty()) return;
  params.emplace_back(project_id);
  tx([&](base::Connection& c) { c.execute("UPDATE projects SET " + sets + " WHERE id = ?", params); });
}

// Projects still marked "rendering" that `still_running` does not confirm are set to "error", and
// their ids are returned. With an empty callback, every project so marked counts as stale.
std::vector<std::string> reconcile_stale_render_status(
    const std::function<bool(const std::string& project_id)>& still_running) {
  auto db = _get_conn();
  std::vector<std::string> ids;
  for (const auto& row : db.query("SELECT id FROM projects WHERE render_status = 'rendering'")) {
    std::string id = *row.text("id");
    if (!still_running || !still_running(id)) ids.push_back(std::move(id));
  }
  if (ids.empty()) return ids;
  base::with_tx(db, base::TxMode::deferred, [&](base::Connection& c) {
    // The status is tested again in the WHERE clause because a row may have changed since the
    // query; one that has left "rendering" keeps its new status.
    for (const auto& id : ids)
      c.execute("UPDATE projects SET render_status = 'error' WHERE id = ? AND render_status = 'rendering'", {id});
  });
  return ids;
}

std::optional<fs::path> get_output_path(const std::string& project_id) {
  auto dir = _project_dir(project_id);
  // The recorded path wins only while its file exists; otherwise the default names are tried, mp4
  // before webm.
  if (auto recorded = recorded_output(project_id); recorded && file_exists(*recorded)) return recorded;
  return first_existing(dir, {"output.mp4", "output.webm"});
}

std::optional<fs::path> get_master_output_path(const std::string& project_id) {
  return first_existing(_project_dir(project_id), {"output.master.mkv"});
}

std::optional<fs::path> get_transcript_path(const std::string& project_id) {
  auto dir = _project_dir(project_id);
  // The transcript is looked for beside the recorded output under the same stem, so "a/final.mp4"
  // leads to "a/final.srt". The video itself need not exist any more.
  if (auto recorded = recorded_output(project_id)) {
    auto srt = *recorded;
    srt.replace_extension(".srt");
    if (file_exists(srt)) return srt;
  }
  return first_existing(dir, {"output.srt"});
}

// One UPDATE replaces the compiled lists, storyboard and caption settings together, so no reader
// sees new scenes with an old storyboard. The lists are stored as given: the text policy, card
// measuring and layout of update_project do not run here.
void write_timeline_and_storyboard(const std::string& project_id, const json& scenes, const json& audio_tracks,
                                   const json& effects, const std::string& output_resolution,
                                   const std::string& storyboard, bool captions, const std::string& caption_style) {
  tx([&](base::Connection& c) {
    c.execute(
        "UPDATE projects SET scenes = ?, audio_tracks = ?, effects_tracks = ?, output_resolution = ?, "
        "storyboard_source = ?, captions = ?, caption_style = ?, updated_at = ? WHERE id = ?",
        {detail::json_text(scenes), detail::json_text(audio_tracks), detail::json_text(effects), output_resolution,
         storyboard, captions, caption_style, base::iso_utc(), project_id});
  });
}

// nullopt means the project is unknown; a project whose column is null gives an empty string.
std::optional<std::string> get_storyboard_source(const std::string& project_id) {
  auto db = db_conn();
  auto row = db.query_one("SELECT storyboard_source FROM projects WHERE id = ?", {project_id});
  if (!row) return std::nullopt;
  return row->text("storyboard_source").value_or("");
}

// Sorted keys give equal objects equal text, whatever order their keys were added in.
std::string normalize_provenance(const json& provenance) {
  base::DumpOptions options;
  options.sort_keys = true;
  return base::dumps(provenance, options);
}

// Keeps one row per project and artifact: recording the same artifact again overwrites it, so
// created_at is the time of the latest record. The ON CONFLICT clause needs a unique constraint on
// that pair.
void record_render_provenance(const std::string& project_id, const std::string& artifact_id, const std::string& kind,
                              const std::string& artifact_path, const std::string& cache_key,
                              const json& provenance) {
  tx([&](base::Connection& c) {
    c.execute(
        "INSERT INTO render_artifact_provenance "
        "(project_id, artifact_id, kind, artifact_path, cache_key, provenance, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(project_id, artifact_id) DO UPDATE SET kind = excluded.kind, "
        "artifact_path = excluded.artifact_path, cache_key = excluded.cache_key, "
        "provenance = excluded.provenance, created_at = excluded.created_at",
        {project_id, artifact_id, kind, artifact_path, cache_key, normalize_provenance(provenance),
         base::iso_utc()});
  });
}

// The path must match as well as the id, so a record made for another file of the same artifact is
// not returned.
std::optional<json> load_render_provenance(const std::string& project_id, const std::string& artifact_id,
                                           const std::string& artifact_path) {
  auto db = db_conn();
  auto row = db.query_one(
      "SELECT provenance FROM render_artifact_provenance WHERE project_id = ? AND artifact_id = ? "
      "AND artifact_path = ?",
      {project_id, artifact_id, artifact_path});
  if (!row) return std::nullopt;
  // Parsing without exceptions turns malformed or empty text into a discarded value, which is then
  // reported as no record.
  json parsed = json::parse(row->text("provenance").value_or(""), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

void delete_render_provenance(const std::string& project_id, const std::string& artifact_id) {
  tx([&](base::Connection& c) {
    c.execute("DELETE FROM render_artifact_provenance WHERE project_id = ? AND artifact_id = ?",
              {project_id, artifact_id});
  });
}

// Loads each listed project in full to look through its clips, so the cost grows with the number
// of projects.
std::vector<ProjectMeta> list_projects_using_hyperframes_composition(const std::string& composition_id) {
  std::vector<ProjectMeta> out;
  for (const auto& meta : list_projects()) {
    ProjectData project;
    try {
      project = load_project(meta.id);
    } catch (const std::exception&) {
      // A project that fails to load is left out, so absence from the result does not prove that
      // it does not use the composition.
      continue;
    }
    for (const auto& clip : project.effects_tracks) {
      if (clip.kind == "hyperframes" && clip.composition == composition_id) {
        out.push_back(project.meta);
        // One matching clip is enough; going on would list the project once per clip.
        break;
      }
    }
  }
  return out;
}

}  // namespace server::projects
