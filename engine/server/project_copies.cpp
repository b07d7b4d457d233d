/*
 * Makes new projects out of existing ones: a duplicate inside the store, or an import of a JSON
 * payload that export_project_payload can produce. A duplicate is built in separately committed
 * steps (row, folder, compositions, derived assets), so DuplicateProgress records what exists and
 * undo_duplicate takes it back on failure. An import instead checks the payload and the asset
 * files, which must already lie in the project's assets folder, before it writes the project and
 * asset rows in one transaction. Both give assets new ids and then rewrite the scenes that refer
 * to them.
 */
#include "server/project_copies.h"

#include <cctype>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/record.h"
#include "base/time_text.h"
#include "domain/timeline/positions.h"
#include "server/hyperframes_store.h"
#include "server/media_assets_store.h"
#include "server/projects.h"
#include "server/projects_internal.h"
#include "server/store_errors.h"

namespace server::projects {

using nlohmann::json;
namespace {

// Columns a duplicate takes over unchanged from its source row.
const char* const COPIED_COLUMNS =
    "product, series_type, voice, source, face, default_avatar_profile, music, music_volume_db, mastering_target, "
    "output_resolution, captions, caption_style, caption_position, caption_accent, caption_base_color, "
    "caption_border_color, caption_font_family, caption_font_size, caption_font_weight, caption_text_transform, "
    "caption_outline_width, caption_letter_spacing, caption_highlight_box_color, caption_gradient_start_color, "
    "caption_gradient_end_color, caption_pop_direction, strict_pronunciation, brand_id, setup_script, "
    "teardown_script, scenes, audio_tracks, effects_tracks, groups, extra_fields";

using media_assets_store::new_asset_id;

// A list column of a row as JSON; unreadable text counts as an empty list.
json list_column(const base::Row& row, const char* column) {
  // A NULL column reads as "[]". The last argument turns parse exceptions off, so broken text
  // yields a discarded value, which is not an array and falls to the empty list.
  json parsed = json::parse(row.text(column).value_or("[]"), nullptr, false);
  return parsed.is_array() ? parsed : json::array();
}

// Replaces, anywhere inside `value`, every "asset_id" that `renamed` maps.
bool remap_asset_ids(json& value, const std::map<std::string, std::string>& renamed) {
  bool changed = false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A string under "asset_id" is a leaf: it is swapped or left alone, with no descent. With a1
      // mapped to b7, {"asset_id": "a1"} becomes {"asset_id": "b7"}, while an id outside the map
      // stays as it is.
      if (it.key() == "asset_id" && it->is_string()) {
        auto hit = renamed.find(it->get<std::string>());
        if (hit != renamed.end()) {
          *it = hit->second;
          changed = true;
        }
        continue;
      }
      // The recursive call stands left of || on purpose: the other way round, the first
      // replacement would short-circuit the rest and leave later ids unmapped.
      changed = remap_asset_ids(*it, renamed) || changed;
    }
  } else if (value.is_array()) {
    for (auto& item : value) changed = remap_asset_ids(item, renamed) || changed;
  }
  return changed;
}

// The regular file `name` directly inside the real folder `dir`; a link, as
// the file or as the folder, never counts.
std::optional<fs::path> regular_file_in(const fs::path& dir, const std::string& name) {
  auto path = base::safe_join(dir, name);
  if (!path) return std::nullopt;
  // The error_code overloads report a missing path as a file type instead of throwing, and
  // symlink_status looks at the link itself rather than at its target.
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return std::nullopt;
  if (fs::symlink_status(*path, ec).type() != fs::file_type::regular) return std::nullopt;
  return path;
}

// ---- Duplicate -------------------------------------------------------------

// A composition id made from a clip id: the id without "-visual" when that
// is a plain key, else random digits, so an id can never smuggle odd text
// into the new composition's id.
std::string composition_copy_id(const std::string& project_id, const std::string& clip_id) {
  static const std::string suffix = "-visual";
  // For project "p2", clip "intro-visual" gives "p2-intro". A clip id of just "-visual" leaves an
  // empty key and "a b" contains a space, so both get random digits instead.
  std::string key = clip_id;
  if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
    key.resize(key.size() - suffix.size());
  bool plain = !key.empty();
  // The cast matters: passing a negative char, as non-ASCII bytes can be, to isalnum is undefined
  // behaviour.
  for (char ch : key) plain = plain && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-');
  if (!plain) key = base::random_hex(8);
  return project_id + "-" + key;
}

// What a duplicate has made so far, so that a failure can take it back.
struct DuplicateProgress {
  std::string id;
  fs::path dir;
  // Set once the transaction that inserts the row has committed.
  bool row = false;
  // Set before copying starts, so a half-copied tree is removed too, but after the check that the
  // folder did not exist yet.
  bool folder = false;
  // Ids of the composition copies already stored; these live outside the project row and folder,
  // so they have to be deleted one by one.
  std::vector<std::string> compositions;
};

void warn_undo(const std::string& what, const std::exception& e) {
  detail::warn("Could not remove " + what + " of a failed duplicate: " + e.what());
}

// Removes the half-made duplicate; never throws, so the first error passes on.
void undo_duplicate(const DuplicateProgress& made) {
  // Each removal has its own handler, so one that fails is logged and the remaining ones still
  // run.
  for (const auto& comp_id : made.compositions) {
    try {
      hyperframes_store::delete_hyperframes_composition(comp_id);
    } catch (const std::exception& e) {
      warn_undo("composition '" + comp_id + "'", e);
    }
  }
  if (made.row) {
    try {
      tx([&](base::Connection& c) { detail::delete_project_rows(c, made.id); });
    } catch (const std::exception& e) {
      warn_undo("the row", e);
    }
  }
  if (made.folder) {
    std::error_code ec;
    // With the error_code overload a failure comes back in ec rather than as an exception, which
    // would replace the error that started the undo.
    fs::remove_all(made.dir, ec);  // removes links themselves, never what they name
    if (ec) detail::warn("Could not remove the folder of a failed duplicate: " + ec.message());
  }
}

// Copies the source folder's tree, links as links; a source that is no real
// folder gives a fresh folder with "assets".
void copy_project_folder(const std::string& source_id, DuplicateProgress& made) {
  std::error_code ec;
  // This check must come before the folder flag is set: undo_duplicate deletes a flagged folder,
  // and one that was already there does not belong to this duplicate. A dangling link counts as
  // existing, because the link itself is examined.
  if (fs::symlink_status(made.dir, ec).type() != fs::file_type::not_found)
    throw AlreadyExistsError(made.id, "Project folder already exists: " + made.id);
  made.folder = true;
  auto source_dir = _project_dir(source_id);
  if (fs::symlink_status(source_dir, ec).type() == fs::file_type::directory) {
    // Without copy_symlinks the copy would follow links and pull in the content they point to.
    fs::copy(source_dir, made.dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  } else {
    // Also creates the project folder itself as the parent of "assets".
    fs::create_directories(made.dir / "assets");
  }
}

// Gives every "hyperframes" clip its own copy of its composition.
void copy_compositions(DuplicateProgress& made, const std::string& now) {
  auto db = db_conn();
  // Works on the duplicate's own row, which duplicate_project has already filled with the source's
  // effects tracks, so the source row is not touched.
  auto row = detail::read_row(db, made.id);
  json clips = list_column(*row, "effects_tracks");
  std::map<std::string, std::string> copied;
  for (const auto& clip : clips) {
    // The null default covers clips without a "kind"; null and any non-string kind compare unequal
    // and are skipped.
    if (!clip.is_object() || clip.value("kind", json()) != "hyperframes") continue;
    auto comp = clip.find("composition");
    if (comp == clip.end() || !comp->is_string() || comp->get<std::string>().empty()) continue;
    auto id = clip.find("id");
    // A clip without a text id passes "", which makes composition_copy_id choose a random key.
    auto new_comp_id = composition_copy_id(made.id, id != clip.end() && id->is_string() ? id->get<std::string>() : "");
    auto document = hyperframes_store::get_hyperframes_composition(comp->get<std::string>());
    // A clip whose composition cannot be found is passed over, and no copy is recorded for it.
    if (!document) continue;
    (*document)["id"] = new_comp_id;
    // The id inside the document has just been changed to match the id it is stored under.
    hyperframes_store::upsert_hyperframes_composition(std::move(*document), new_comp_id);
    // Recorded right after the store call, so that a failure at a later clip still removes this
    // copy.
    made.compositions.push_back(new_comp_id);
    copied[comp->get<std::string>()] = new_comp_id;
  }
  // Nothing to repoint, so the row is not rewritten.
  if (copied.empty()) return;
  for (auto& clip : clips) {
    if (!clip.is_object()) continue;
    auto comp = clip.find("composition");
    if (comp == clip.end() || !comp->is_string()) continue;
    auto hit = copied.find(comp->get<std::string>());
    if (hit != copied.end()) *comp = hit->second;
  }
  // Written after the copies are stored: until this commit the duplicate's clips still name the
  // source's compositions, not ones that do not exist yet.
  tx([&](base::Connection& c) {
    c.execute("UPDATE projects SET effects_tracks = ?, updated_at = ? WHERE id = ?",
              {detail::json_text(clips), now, made.id});
  });
}

// Re-creates the source's derived assets over the copied files and points
// the duplicate's scenes at them, in one transaction.
void copy_derived_assets(const std::string& source_id, const DuplicateProgress& made, base::SysTime at) {
  auto assets_dir = made.dir / "assets";
  tx([&](base::Connection& c) {
    // Lists the assets the source project owns; with none, the scenes copied with the row need no
    // change.
    auto rows = media_assets_store::list_project_assets(c, source_id);
    if (rows.empty()) return;
    auto stamp = base::utc_z(at);
    std::map<std::string, std::string> renamed;
    // Taken by value because the loop turns the source's record into the duplicate's by
    // overwriting its fields; those not set below carry over.
    for (auto asset : rows) {
      // The file name comes from the stored path. copy_project_folder has already copied the tree,
      // so the same name is expected in the duplicate's assets folder.
      auto name = fs::path(asset.stored_path).filename().string();
      auto copy = regular_file_in(assets_dir, name);
      // A missing file, or a link in its place, throws out of the transaction; duplicate_project
      // then undoes the earlier steps.
      if (!copy) throw NotFoundError(name, "Missing copied derived asset: " + name);
      // Saved before the id is overwritten, since the scenes still refer to the asset by its old
      // id.
      const std::string source_asset_id = asset.id;
      asset.id = new_asset_id();
      asset.stored_filename = name;
      asset.stored_path = copy->string();
      asset.size_bytes = static_cast<int64_t>(fs::file_size(*copy));
      asset.owner_project_id = made.id;
      asset.created_at = asset.updated_at = stamp;
      media_assets_store::insert_media_asset(c, asset);
      renamed[source_asset_id] = asset.id;
    }
    auto project = detail::read_row(c, made.id);
    json scenes = list_column(*project, "scenes");
    // Needs the complete map, so it runs after the loop. Ids that belong to no asset of the source
    // are not in the map and stay shared.
    remap_asset_ids(scenes, renamed);
    c.execute("UPDATE projects SET scenes = ?, updated_at = ? WHERE id = ?",
              {detail::json_text(scenes), base::iso_utc(at), made.id});
  });
}

// ---- Import ----------------------------------------------------------------

// A record value as column text: text as it is, anything else as JSON.
std::string column_text(const json& value) {
  // The text abc is stored without JSON quotes, while a list such as ["a","b"] is stored as its
  // JSON text.
  return value.is_string() ? value.get<std::string>() : detail::json_text(value);
}

struct ImportedAsset {
  std::string new_id;
  // Points into the record list given to check_import_assets, so that list must stay alive and
  // unchanged until insert_imported has run.
  const json* record = nullptr;
  // The file that passed the checks; insert_imported takes the stored name, path and size from it.
  fs::path path;
};

// Checks every asset record of an import against the files placed in
// `assets_dir`; gives each a new id. Throws InvalidInputError.
std::vector<ImportedAsset> check_import_assets(const json& records, const fs::path& assets_dir) {
  std::vector<ImportedAsset> out;
  // Ids seen so far in this import. A repeated id would leave the map from old to new ids
  // ambiguous, so it is refused below.
  std::set<std::string> seen;
  for (const auto& record : records) {
    auto id = record.find("id");
    auto filename = record.find("stored_filename");
    if (id == record.end() || !id->is_string() || id->get<std::string>().empty() || filename == record.end() ||
        !filename->is_string())
      throw InvalidInputError("project media asset has invalid id or filename");
    auto name = filename->get<std::string>();
    std::error_code ec;
    // The join test comes first, so the link test runs just for names that safe_join accepts
    // inside the folder.
    bool unsafe = !base::safe_join(assets_dir, name) ||
                  fs::symlink_status(assets_dir / name, ec).type() == fs::file_type::symlink;
    if (unsafe) throw InvalidInputError("project media asset filename is unsafe");
    // insert_imported reads fields with operator[] on a const record, where a missing key is
    // undefined behaviour, so absent fields have to be refused here.
    for (const char* key : {"name", "media_type", "mime_type", "size_bytes", "content_hash", "tags"}) {
      auto it = record.find(key);
      if (it == record.end() || it->is_null()) throw InvalidInputError("project media asset is incomplete");
    }
    // Also refuses a directory under that name, with the same message as for an absent file.
    auto path = regular_file_in(assets_dir, name);
    if (!path) throw InvalidInputError("project media asset file is missing: " + name);
    if (!seen.insert(id->get<std::string>()).second)
      throw InvalidInputError("duplicate project media asset id: " + id->get<std::string>());
    out.push_back({new_asset_id(), &record, *path});
  }
  return out;
}

std::string caption_position_text(const models::CaptionPosition& position) {
  // A numeric fraction takes precedence; the keyword is used when there is none.
  return position.fraction ? base::float_repr(*position.fraction) : position.keyword;
}

// Turns typed records into the JSON array text of a list column. Starting from json::array() keeps
// an empty vector an empty list instead of null.
template <typename T>
std::string records_text(const std::vector<T>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(base::dump(item, true));
  return detail::json_text(out);
}

// Runs inside the caller's transaction. The column list, the VALUES list and the bound values
// match by position, and the status, thumbnail and two script columns are literals without a bound
// value, so adding or moving a column means changing the lists together. Scenes come as a separate
// argument because their asset ids are already remapped, which those in `doc` are not.
void insert_imported(base::Connection& c, const std::string& id, const ProjectData& doc, const json& scenes,
                     const std::vector<ImportedAsset>& assets) {
  const auto& meta = doc.meta;
  // Render status and thumbnail describe files that did not travel; scripts
  // that arrived in an archive are never taken over to be run.
  c.execute(
      "INSERT INTO projects (id, name, product, series_type, created_at, updated_at, last_render, render_status, "
      "thumbnail, voice, source, face, default_avatar_profile, music, music_volume_db, mastering_target, "
      "output_resolution, captions, caption_style, caption_position, caption_accent, caption_base_color, "
      "caption_border_color, caption_font_family, caption_font_size, caption_font_weight, caption_text_transform, "
      "caption_outline_width, caption_letter_spacing, caption_highlight_box_color, caption_gradient_start_color, "
      "caption_gradient_end_color, caption_pop_direction, strict_pronunciation, brand_id, setup_script, "
      "teardown_script, scenes, audio_tracks, effects_tracks, groups, extra_fields) VALUES (?, ?, ?, ?, ?, ?, ?, "
      "'idle', NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, "
      "?, ?, ?, ?, ?)",
      {id,
       meta.name,
       meta.product,
       meta.series_type,
       meta.created_at,
       meta.updated_at,
       meta.last_render,
       doc.voice,
       doc.source,
       doc.face,
       doc.default_avatar_profile,
       doc.music,
       static_cast<int64_t>(doc.music_volume_db),
       doc.mastering_target,
       doc.output_resolution,
       doc.captions ? 1 : 0,
       doc.caption_style,
       caption_position_text(doc.caption_position),
       doc.caption_accent,
       doc.caption_base_color,
       doc.caption_border_color,
       doc.caption_font_family,
       doc.caption_font_size,
       doc.caption_font_weight,
       doc.caption_text_transform,
       doc.caption_outline_width,
       doc.caption_letter_spacing,
       doc.caption_highlight_box_color,
       doc.caption_gradient_start_color,
       doc.caption_gradient_end_color,
       doc.caption_pop_direction,
       doc.strict_pronunciation ? 1 : 0,
       doc.brand_id,
       detail::json_text(scenes),
       records_text(doc.audio_tracks),
       records_text(doc.effects_tracks),
       records_text(doc.groups),
       detail::json_text(json{{"base_color", doc.base_color}})});
  // Taken once, so assets without usable times of their own share the same stamp.
  auto now = base::utc_z();
  for (const auto& asset : assets) {
    const json& r = *asset.record;
    // Keeps the record's own time when it is non-empty text; a missing, empty or non-text value
    // becomes the import time.
    auto time_or_now = [&](const char* key) {
      auto it = r.find(key);
      return it != r.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>() : now;
    };
    media_assets_store::MediaAsset row;
    row.id = asset.new_id;
    row.name = column_text(r["name"]);
    row.media_type = column_text(r["media_type"]);
    row.mime_type = column_text(r["mime_type"]);
    row.stored_filename = asset.path.filename().string();
    row.stored_path = asset.path.string();
    // Measured from the file in place; the size stated in the record is required but not used.
    row.size_bytes = static_cast<int64_t>(fs::file_size(asset.path));
    row.content_hash = column_text(r["content_hash"]);
    row.tags = column_text(r["tags"]);
    row.owner_project_id = id;
    row.created_at = time_or_now("created_at");
    row.updated_at = time_or_now("updated_at");
    media_assets_store::insert_media_asset(c, row);
  }
}

// Timeline view settings are a convenience: a bad or failing one is dropped.
void import_timeline_prefs(const std::string& id, const json& payload) {
  auto prefs = payload.find("timeline_prefs");
  // Missing, null and empty settings save nothing and log nothing.
  if (prefs == payload.end() || prefs->is_null() || prefs->empty()) return;
  // The project is already committed when this runs, so an exception passed on would report a
  // failed import for a project that exists.
  try {
    save_timeline_prefs(id, base::validate<TimelinePrefs>(*prefs));
  } catch (const std::exception& e) {
    detail::warn("Timeline view settings of import '" + id + "' dropped: " + e.what());
  }
}

}  // namespace

ProjectData duplicate_project(const std::string& source_id, const std::string& new_name, bool is_template) {
  DuplicateProgress made;
  made.id = make_project_id(new_name);
  made.dir = _project_dir(made.id);
  // One clock reading serves the whole duplicate, so the times on its row and its assets agree.
  auto at = base::env::now();
  auto now = base::iso_utc(at);
  tx([&](base::Connection& c) {
    // Needed because INSERT ... SELECT from a missing source would succeed and insert no row at
    // all.
    if (!c.query_one("SELECT 1 FROM projects WHERE id = ?", {source_id})) throw NotFoundError(source_id);
    // The same column constant fills both lists, which keeps source and target columns aligned.
    // Columns it does not name and that are not bound here, such as last_render and thumbnail,
    // start at their defaults.
    c.execute(std::string("INSERT INTO projects (id, name, created_at, updated_at, is_template, ") + COPIED_COLUMNS +
                  ") SELECT ?, ?, ?, ?, ?, " + COPIED_COLUMNS + " FROM projects WHERE id = ?",
              {made.id, new_name, now, now, is_template ? 1 : 0, source_id});
  });
  // Outside the try block: if the insert itself throws, there is nothing to take back yet.
  made.row = true;
  try {
    // The order matters: copy_derived_assets looks for its files in the folder this call creates.
    copy_project_folder(source_id, made);
    copy_compositions(made, now);
    copy_derived_assets(source_id, made, at);
    // Inside the try block, so a duplicate that cannot be loaded is removed as well.
    return load_project(made.id);
  } catch (...) {
    undo_duplicate(made);
    // Rethrows the original error after the cleanup.
    throw;
  }
}

json export_project_payload(const std::string& project_id) {
  auto project = load_project(project_id);
  json payload = base::dump(project);
  payload["text_policy_fixes"] = json::array();
  payload["timeline_prefs"] = base::dump(load_timeline_prefs(project_id));
  json assets = json::array();
  auto db = db_conn();
  // The path and the owner are left out because they hold for this store alone; an import sets
  // them from its own folder and project id. The files are not part of the payload.
  for (const auto& a : media_assets_store::list_project_assets(db, project_id)) {
    assets.push_back({{"id", a.id},
                      {"name", a.name},
                      {"media_type", a.media_type},
                      {"mime_type", a.mime_type},
                      {"stored_filename", a.stored_filename},
                      {"size_bytes", a.size_bytes},
                      {"content_hash", a.content_hash},
                      {"tags", a.tags},
                      {"created_at", a.created_at},
                      {"updated_at", a.updated_at}});
  }
  payload["project_media_assets"] = std::move(assets);
  return payload;
}

// Reports and changes nothing: the clearing happens in insert_imported, which writes NULL for both
// scripts. A payload with a non-empty "setup_script" yields "setup_script was cleared on import";
// an empty or non-text one yields no warning.
std::vector<std::string> import_script_warnings(const json& payload) {
  std::vector<std::string> out;
  if (!payload.is_object()) return out;
  for (const char* key : {"setup_script", "teardown_script"}) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string() && !it->get<std::string>().empty())
      out.push_back(std::string(key) + " was cleared on import");
  }
  return out;
}

ProjectData import_project_payload(const json& payload, const std::optional<std::string>& target_id) {
  // Works on a copy, since the migration below edits the scenes in place and the caller's payload
  // is const.
  json upgraded = payload;
  if (upgraded.is_object()) {
    auto scenes = upgraded.find("scenes");
    // Must run before validation, because it works on the raw JSON scenes that the typed document
    // is then built from.
    if (scenes != upgraded.end() && scenes->is_array()) domain::timeline::migrate_legacy_scene_positions(*scenes);
  }
  auto doc = base::validate<ProjectData>(upgraded);

  // A given target id replaces the one in the payload, which lets the same export be imported
  // under another id.
  auto id = target_id.value_or(doc.meta.id);
  // Checked before the id is used to build and create a folder.
  if (!is_usable_project_id(id)) throw InvalidInputError("Invalid project id: '" + id + "'");

  // An absent list means no assets, but an explicit null is not an array and is refused.
  json records = upgraded.value("project_media_assets", json::array());
  bool records_ok = records.is_array();
  for (const auto& r : records) records_ok = records_ok && r.is_object();
  if (!records_ok) throw InvalidInputError("project_media_assets must be a list of asset records");

  auto assets_dir = get_assets_dir(id);
  // Makes sure the folder exists even for a project without assets.
  fs::create_directories(assets_dir);
  // Runs before the database is written, so a bad record or missing file leaves no rows behind.
  auto assets = check_import_assets(records, assets_dir);

  std::map<std::string, std::string> renamed;
  for (const auto& asset : assets) renamed[(*asset.record)["id"].get<std::string>()] = asset.new_id;
  json scenes = json::array();
  // Built from the validated document rather than the raw payload, so what is stored is what
  // passed validation, with the new asset ids put in.
  for (const auto& scene : doc.scenes) scenes.push_back(_scene_to_dict(scene));
  remap_asset_ids(scenes, renamed);

  auto db = db_conn();
  // Gives callers a clear AlreadyExistsError instead of a failing insert.
  if (db.query_one("SELECT 1 FROM projects WHERE id = ?", {id}))
    throw AlreadyExistsError(id, "Project already exists: " + id);
  // Project and assets share one transaction, so a failing asset insert leaves no project row
  // either. The result is read back from the row and shows the project as stored.
  auto project = base::with_tx(db, base::TxMode::deferred, [&](base::Connection& c) {
    insert_imported(c, id, doc, scenes, assets);
    return _row_to_project(*detail::read_row(c, id));
  });
  import_timeline_prefs(id, upgraded);
  return project;
}

}  // namespace server::projects
