#include "api/render_output.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "api/media_assets.h"
#include "api/project_route_helpers.h"
#include "api/route_params.h"
#include "base/files.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/render_folders.h"
#include "marketing/pipeline.h"
#include "pellowin_core/paths.h"
#include "pellowin_core/settings.h"
#include "server/backup.h"
#include "server/db.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "server/render_history.h"
#include "server/settings_store.h"
#include "tessarine_shared/http_error.h"

namespace api {

namespace fs = std::filesystem;
using tessarine_shared::HttpError;

namespace {

namespace history = server::render_history;

// Where `path` falls among the projects' folders: in another project's
// folder, in an archived take of any project's renders folder, or neither.
// Links are resolved as far as the path exists, so a link into another
// project's folder is seen where it leads.
enum class OutputPlace { elsewhere, other_project, archived_take };

OutputPlace output_place(const fs::path& path, const std::string& project_id) {
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return OutputPlace::elsewhere;
  const fs::path projects_root = fs::weakly_canonical(server::PROJECTS_DIR(), ec);
  if (ec) return OutputPlace::elsewhere;
  const fs::path relative = target.lexically_relative(projects_root);
  if (relative.empty() || *relative.begin() == "..") return OutputPlace::elsewhere;
  auto part = relative.begin();
  const std::string owner = part->string();
  if (owner == ".") return OutputPlace::elsewhere;
  const bool in_renders = ++part != relative.end() && *part == history::RENDERS_DIRNAME;
  if (in_renders && ++part != relative.end() && history::is_render_id(part->string()))
    return OutputPlace::archived_take;
  return owner == project_id ? OutputPlace::elsewhere : OutputPlace::other_project;
}

// The folders whose files the engine keeps: its data folder, beside the
// projects folder, and each store's own folder, which a setting or the
// environment may have moved out of it.
std::vector<fs::path> kept_folders() {
  namespace hf = marketing::hyperframes;
  return {server::PROJECTS_DIR().parent_path(), server::PROJECTS_DIR(), server::music::MUSIC_DIR(),
          media_library_dir(),                  server::backup::BACKUPS_DIR(), pellowin_core::DATA_DIR(),
          hf::HYPERFRAMES_DIR(),                hf::DRAFTS_DIR(),              hf::BLOCKS_DIR()};
}

// The database and the files SQLite keeps beside it, wherever it lies.
bool is_database_file(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return true;  // a path that cannot be resolved is not written to
  const fs::path db = fs::weakly_canonical(server::DB_PATH(), ec);
  if (ec) return false;
  for (const char* side : {"", "-wal", "-shm", "-journal"})
    if (target == fs::path(db.string() + side)) return true;
  return false;
}

// Whether the folder `name` in `parent` is what it says: not a link that
// leads elsewhere, which would carry the engine's own files into a folder
// outputs may use.
bool is_plain_folder(const fs::path& parent, const fs::path& name) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(parent / name, ec);
  if (ec) return false;
  const fs::path resolved_parent = fs::weakly_canonical(parent, ec);
  return !ec && resolved == resolved_parent / name;
}

// Whether `path` lies among the files the engine keeps: inside a kept folder
// but in neither renders folder (the project's own, or the one beside the
// projects folder that receives outputs by default).
bool among_kept_files(const fs::path& path, const fs::path& project_dir) {
  const fs::path data = server::PROJECTS_DIR().parent_path();
  const fs::path renders = history::RENDERS_DIRNAME;
  for (const fs::path& parent : {project_dir, data})
    if (is_plain_folder(parent, renders) && base::is_within(parent / renders, path)) return false;
  for (const fs::path& folder : kept_folders())
    if (!folder.empty() && base::is_within(folder, path)) return true;
  return false;
}

// Whether `file` holds the bytes of a file of one of the project's archived
// takes: what an earlier render of the project delivered.
bool holds_a_take(const std::string& project_id, const fs::path& file) {
  for (const auto& record : history::list_renders(project_id)) {
    for (const auto& kept : {history::render_video_path(project_id, record.id),
                             history::render_master_path(project_id, record.id),
                             history::render_captions_path(project_id, record.id)})
      if (kept && base::same_content(*kept, file)) return true;
  }
  return false;
}

// Refuses a delivered file that exists and is not an earlier render of the
// project: a link, a folder, or any file with other bytes. Whether it is new.
bool require_new_or_earlier_render(const std::string& project_id, const fs::path& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (status.type() == fs::file_type::not_found) return true;
  if (!ec && status.type() == fs::file_type::regular && holds_a_take(project_id, file)) return false;
  throw HttpError(409, "Output path would replace " + file.filename().string() +
                           ", an existing file that is not an earlier render of this project: choose a new file "
                           "name.");
}

// Refuses an output path whose last part is no file name ("/", "." or
// ".."): the render would run to its end and then find nowhere to deliver.
void require_file_name(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    throw HttpError(400, "Output path must end with a file name, not \"/\", \".\" or \"..\".");
}

// Refuses `path` as a delivered file of the project's render (see the
// header for the rules). The names of its delivered files that are new.
std::vector<std::string> require_deliverable(const std::string& project_id, const fs::path& path, const fs::path& project_dir) {
  const fs::path renders = project_dir / history::RENDERS_DIRNAME;
  const bool in_renders = path.is_absolute() && base::is_within(renders, path);
  const bool in_root = path.is_absolute() && base::is_within(marketing::default_output_root(), path);
  if (!in_renders && !in_root)
    throw HttpError(403, "Output path must lie inside the project's renders folder or the render output root.");
  const auto settings = server::current_settings();
  if (!in_renders && pellowin_core::is_confined(settings) &&
      !pellowin_core::is_within_roots(path.string(), pellowin_core::browse_roots(settings, server::PROJECTS_DIR())))
    throw HttpError(403, "Output path is outside the allowed asset folders.");
  switch (output_place(path, project_id)) {
    case OutputPlace::archived_take:
      throw HttpError(403, "Output path must not lie inside an archived render's folder.");
    case OutputPlace::other_project:
      throw HttpError(403, "Output path must not lie inside another project's folder.");
    case OutputPlace::elsewhere:
      break;
  }
  const marketing::DeliveredFiles delivered = marketing::delivered_files(path);
  const fs::path files[] = {delivered.preview, delivered.master, delivered.transcript};
  for (const fs::path& file : files)
    if (is_database_file(file) || among_kept_files(file, project_dir))
      throw HttpError(403,
                      "Output path lies among the engine's own files (its database, backups, music and media "
                      "libraries, compositions and project folders): choose a renders folder or a place outside "
                      "the data folder.");
  std::vector<std::string> fresh;
  for (const fs::path& file : files)
    if (require_new_or_earlier_render(project_id, file)) fresh.push_back(file.filename().string());
  return fresh;
}

// The folder of `path`, made when missing and held open.
std::shared_ptr<const base::HeldFolder> hold_folder(const fs::path& path) {
  try {
    return std::make_shared<const base::HeldFolder>(base::HeldFolder::open(path.parent_path()));
  } catch (const std::system_error& e) {
    throw HttpError(409, std::string("Output path cannot be written: ") + e.what() + ".");
  }
}

}  // namespace

CheckedOutput checked_render_output(const std::string& project_id, const std::string& text) {
  base::require_path_text(text, {"query", "output_path"});
  const fs::path path = fs::path(text);
  require_file_name(path);
  const fs::path project_dir = with_project([&] { return server::projects::_project_dir(project_id); });
  // Checked before its folder is made, so a refused path makes nothing.
  require_deliverable(project_id, path, project_dir);
  auto folder = hold_folder(path);
  // Checked again where the held folder lies now: a link put on the path
  // while it was checked leads the folder elsewhere, and the render writes
  // only into the folder held here.
  const fs::path held = folder->real_path();
  if (held.empty()) throw HttpError(409, "Output path's folder was removed while it was checked.");
  // The files new now are delivered only as new files: another render
  // aimed at the same path may deliver first, and what it delivers stays.
  auto fresh = require_deliverable(project_id, held / path.filename(), project_dir);
  return {path.string(), std::move(folder), std::move(fresh)};
}

}  // namespace api
