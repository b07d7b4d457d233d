/*
 * Turns stored media references and library ids into files for a render. References are matched
 * against the project's assets folder, a sibling of the work folder, while library ids go through
 * a row of the engine database. Two resolvers throw when the file is not there; the lenient one
 * returns a path its caller still has to check. Settings defaults are read here too, with failures
 * turned into empty text.
 */
#include "marketing/assets.h"

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/sqlite.h"
#include "pellowin_core/settings.h"
#include "server/db.h"
#include "server/media_assets_store.h"
#include "server/media_references.h"

namespace marketing {
namespace {

fs::path project_copy(const fs::path& work, const std::string& ref) {
  return server::media_references::own_copy(work.parent_path() / "assets", ref);
}

// The error_code form makes a path that cannot be examined count as no file instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

fs::path resolve_project_asset(const fs::path& work, const std::string& stored_ref) {
  fs::path candidate = project_copy(work, stored_ref);
  if (!is_file(candidate))
    throw FileNotFoundError("project asset '" + stored_ref + "' not found at " + candidate.string() +
                            " (resolved by filename against this project's own assets dir)");
  return candidate;
}

fs::path resolve_media_asset(const std::optional<std::string>& stored_ref, const std::optional<fs::path>& work) {
  // The rule a confined engine's saves check against lives with them.
  std::optional<fs::path> assets;
  if (work) assets = work->parent_path() / "assets";
  return server::media_references::media_file(stored_ref.value_or(""), assets);
}

LibraryMediaFile resolve_library_media_asset(const std::string& asset_id, const std::string& expected_type) {
  std::optional<server::media_assets_store::MediaAsset> row;
  {
    // The connection lives only in this block; the row declared outside it is enough for the
    // checks below.
    auto db = server::get_db(server::DB_PATH());
    row = server::media_assets_store::find_media_asset(db, asset_id);
  }
  if (!row) throw FileNotFoundError("Media library asset not found: " + asset_id);
  // The type is checked before the file, so a wrong type is reported even when the file is gone
  // too.
  if (row->media_type != expected_type)
    throw base::ValueError("Media library asset " + asset_id + " is not a " + expected_type);
  fs::path stored(row->stored_path);
  if (stored.empty() || !is_file(stored)) throw FileNotFoundError("Media library file not found: " + asset_id);
  return {stored, row->content_hash};
}

std::string _global_asset_default(const std::string& setting_key) {
  try {
    auto db = server::get_db(server::DB_PATH());
    const auto settings = pellowin_core::load_settings(db);
    const auto& value = pellowin_core::get_setting(settings, setting_key);
    return value.is_string() ? value.get<std::string>() : std::string();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace marketing
