/*
 * Reads and writes the media_assets rows through bound SQL and hands them out in two shapes: a
 * typed MediaAsset built by asset_of for engine code, and an ordered JSON item built by item_of
 * for answers. Calls that take a connection work inside whatever transaction the caller has open;
 * the others get theirs from library_db. Writers that answer an item read the row back after the
 * change, so the answer shows what was stored. Deletions here remove rows and leave the files on
 * disk alone.
 */
#include "server/media_assets_store.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/time_text.h"
#include "server/db.h"

namespace server::media_assets_store {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// NULL columns become empty text or 0, and NULL tags become "[]" so that they still parse as JSON.
// The owner alone stays optional, because NULL there carries meaning: the asset belongs to the
// library.
MediaAsset asset_of(const base::Row& row) {
  MediaAsset a;
  a.id = row.text("id").value_or("");
  a.name = row.text("name").value_or("");
  a.media_type = row.text("media_type").value_or("");
  a.mime_type = row.text("mime_type").value_or("");
  a.stored_filename = row.text("stored_filename").value_or("");
  a.stored_path = row.text("stored_path").value_or("");
  a.size_bytes = row.integer("size_bytes").value_or(0);
  a.content_hash = row.text("content_hash").value_or("");
  a.tags = row.text("tags").value_or("[]");
  a.owner_project_id = row.text("owner_project_id");
  a.created_at = row.text("created_at").value_or("");
  a.updated_at = row.text("updated_at").value_or("");
  return a;
}

// The item keeps the row's own column order, so a database whose columns
// were added by an upgrade answers as it always has.
ordered_json item_of(const base::Row& row) {
  ordered_json item;
  for (size_t i = 0; i < row.columns().size(); ++i) {
    const std::string& column = row.columns()[i];
    const base::SqlValue& v = row.at(i);
    if (std::holds_alternative<std::monostate>(v))
      item[column] = nullptr;
    else if (const auto* n = std::get_if<int64_t>(&v))
      item[column] = *n;
    else if (const auto* d = std::get_if<double>(&v))
      item[column] = *d;
    else
      item[column] = std::get<std::string>(v);
  }
  // Parsing runs with exceptions off, so malformed text gives a discarded value, which is no array
  // and ends up as [] like a mixed list such as ["a", 1]. Assigning to the existing key keeps
  // "tags" at its column's place in the item.
  json tags = json::parse(row.text("tags").value_or("[]"), nullptr, false);
  item["tags"] = is_tag_list(tags) ? ordered_json(tags) : ordered_json::array();
  std::error_code ec;
  // The error_code overload turns a filesystem error into false instead of an exception, so one
  // unreadable path cannot fail a whole listing.
  item["available"] = fs::exists(row.text("stored_path").value_or(""), ec);
  return item;
}

std::optional<base::Row> find_row(base::Connection& db, const std::string& id) {
  return db.query_one("SELECT * FROM media_assets WHERE id = ?", {id});
}

}  // namespace

// An empty list passes, since no element breaks the rule.
bool is_tag_list(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value)
    if (!item.is_string()) return false;
  return true;
}

// Ids of one fixed length cannot be contained in one another, which media_asset_in_use relies on
// when it searches documents for an id as a substring.
std::string new_asset_id() { return "asset_" + base::uuid4_hex().substr(0, 12); }

base::Connection library_db() {
  auto db = get_db();
  init_db(db);
  return db;
}

std::optional<MediaAsset> find_media_asset(base::Connection& db, const std::string& id) {
  auto row = find_row(db, id);
  if (!row) return std::nullopt;
  return asset_of(*row);
}

std::optional<MediaAsset> find_media_asset(const std::string& id) {
  auto db = library_db();
  return find_media_asset(db, id);
}

std::map<std::string, MediaAsset> find_media_assets(base::Connection& db, const std::set<std::string>& ids) {
  std::map<std::string, MediaAsset> out;
  if (ids.empty()) return out;
  std::string sql = "SELECT * FROM media_assets WHERE id IN (";
  base::SqlParams params;
  for (const auto& id : ids) {
    // The separator depends on params still being empty for the first id, so this line must come
    // before the emplace_back. Three ids give "IN (?, ?, ?)". Each id takes one bound parameter,
    // so SQLite's parameter limit caps the size of the set.
    sql += params.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  sql += ")";
  for (const auto& row : db.query(sql, params)) {
    auto asset = asset_of(row);
    // The map copies asset.id into the key before it moves the asset into the value, since a pair
    // initializes its first member first.
    out.emplace(asset.id, std::move(asset));
  }
  return out;
}

std::optional<ordered_json> find_asset_item(base::Connection& db, const std::string& id) {
  auto row = find_row(db, id);
  if (!row) return std::nullopt;
  return item_of(*row);
}

std::vector<ordered_json> list_library_items(const std::optional<std::string>& media_type,
                                             const std::optional<std::string>& search) {
  // The owner condition stands in every query, so each filter below can simply be appended with
  // AND.
  std::string sql = "SELECT * FROM media_assets WHERE owner_project_id IS NULL";
  base::SqlParams params;
  if (media_type && !media_type->empty()) {
    sql += " AND media_type = ?";
    params.emplace_back(*media_type);
  }
  if (search && !search->empty()) {
    // The wildcards are joined in SQL around the bound text, so quotes in a search stay data. Tags
    // are matched as stored JSON text: "cat" finds ["wildcat"].
    sql += " AND (name LIKE '%' || ? || '%' OR tags LIKE '%' || ? || '%')";
    params.emplace_back(*search);
    params.emplace_back(*search);
  }
  sql += " ORDER BY updated_at DESC";
  auto db = library_db();
  std::vector<ordered_json> items;
  for (const auto& row : db.query(sql, params)) items.push_back(item_of(row));
  return items;
}

std::vector<MediaAsset> list_project_assets(base::Connection& db, const std::string& project_id) {
  std::vector<MediaAsset> out;
  for (const auto& row : db.query("SELECT * FROM media_assets WHERE owner_project_id = ? ORDER BY id", {project_id}))
    out.push_back(asset_of(row));
  return out;
}

ordered_json insert_media_asset(base::Connection& db, const MediaAsset& a) {
  db.execute(
      "INSERT INTO media_assets (id, name, media_type, mime_type, stored_filename, stored_path, size_bytes, "
      "content_hash, tags, owner_project_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {a.id, a.name, a.media_type, a.mime_type, a.stored_filename, a.stored_path, a.size_bytes, a.content_hash,
       a.tags, a.owner_project_id, a.created_at, a.updated_at});
  return item_of(*find_row(db, a.id));
}

std::optional<ordered_json> update_media_asset_labels(const std::string& id, const std::optional<std::string>& name,
                                                      const std::optional<std::string>& tags_text) {
  auto db = library_db();
  // An absent argument binds as NULL, and COALESCE then keeps the column; an empty text is not
  // NULL and overwrites it. The time is stamped even when both are absent, which moves the item to
  // the front of the library list.
  int changed = db.execute(
      "UPDATE media_assets SET name = COALESCE(?, name), tags = COALESCE(?, tags), updated_at = ? WHERE id = ?",
      {name, tags_text, base::utc_z(), id});
  // SQLite counts matched rows even when their values stay the same, so 0 means the id is unknown.
  if (changed == 0) return std::nullopt;
  return item_of(*find_row(db, id));
}

bool media_asset_in_use(base::Connection& db, const std::string& id) {
  // The outer SELECT has no FROM and yields exactly one row, so the result can be dereferenced.
  // Where a searched column is NULL, instr gives NULL, which does not count as a match.
  return db
      .query_one(
          "SELECT EXISTS (SELECT 1 FROM projects WHERE instr(scenes, ?) > 0 OR instr(effects_tracks, ?) > 0) "
          "OR EXISTS (SELECT 1 FROM compositions WHERE instr(data, ?) > 0) "
          "OR EXISTS (SELECT 1 FROM hyperframes_sfx_mappings WHERE asset_id = ?) AS used",
          {id, id, id, id})
      ->boolean("used")
      .value_or(false);
}

std::string delete_unused_media_asset(const std::string& id) {
  auto db = library_db();
  // An immediate transaction takes the write lock before the check, so no other connection can
  // start using the asset between the check and the removal.
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    auto row = find_row(c, id);
    if (!row) throw NotFoundError(id);
    if (media_asset_in_use(c, id)) throw AssetInUseError(id);
    delete_media_asset(c, id);
    return row->text("stored_path").value_or("");
  });
}

// Does not look for uses; a caller that must keep a referenced asset has to check
// media_asset_in_use first, in the same transaction.
void delete_media_asset(base::Connection& db, const std::string& id) {
  db.execute("DELETE FROM media_assets WHERE id = ?", {id});
}

void delete_library_asset(base::Connection& db, const std::string& id) {
  db.execute("DELETE FROM media_assets WHERE id = ? AND owner_project_id IS NULL", {id});
}

void delete_project_assets(base::Connection& db, const std::string& project_id) {
  db.execute("DELETE FROM media_assets WHERE owner_project_id = ?", {project_id});
}

}  // namespace server::media_assets_store
