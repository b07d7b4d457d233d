#pragma once
// The media library's rows, `media_assets`: one per image, video or audio
// file the system owns, either in the library (no owner) or owned by one
// project. Calls without a connection open their own on the engine database
// (get_db, schema brought up to date); callers inside a transaction, or on
// the project store's connection, lend theirs.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sqlite.h"
#include "server/store_errors.h"

namespace server::media_assets_store {

// One row as stored. `tags` is the stored JSON text.
struct MediaAsset {
  std::string id, name, media_type, mime_type, stored_filename, stored_path;
  int64_t size_bytes = 0;
  std::string content_hash;
  std::string tags = "[]";
  std::optional<std::string> owner_project_id;
  std::string created_at, updated_at;
};

// The asset is named by a project, a layer composition or an SFX mapping.
class AssetInUseError : public KeyedStoreError {
 public:
  using KeyedStoreError::KeyedStoreError;
  const char* type_name() const noexcept override { return "AssetInUseError"; }
};

// Whether `value` is a list of texts, the only tags an asset keeps.
bool is_tag_list(const nlohmann::json& value);

// "asset_" and 12 random hex digits.
std::string new_asset_id();

// A connection of the library's own: the engine database at the current schema.
base::Connection library_db();

// The row with that id, or nullopt.
std::optional<MediaAsset> find_media_asset(base::Connection& db, const std::string& id);
std::optional<MediaAsset> find_media_asset(const std::string& id);

// The rows among `ids` that exist, by id; one query.
std::map<std::string, MediaAsset> find_media_assets(base::Connection& db, const std::set<std::string>& ids);

// The item the API answers: every column in stored order, "tags" as a list
// (anything but a list of texts reads as []) and "available" (the stored
// file exists). nullopt when there is no such row.
std::optional<nlohmann::ordered_json> find_asset_item(base::Connection& db, const std::string& id);

// Library items (no owner), newest change first, optionally of one media
// type and with `search` in the name or tags (a bound LIKE pattern, its own
// "%" and "_" still wildcards). Empty filters count as absent.
std::vector<nlohmann::ordered_json> list_library_items(const std::optional<std::string>& media_type,
                                                       const std::optional<std::string>& search);

// The project's own rows, ordered by id.
std::vector<MediaAsset> list_project_assets(base::Connection& db, const std::string& project_id);

// Inserts `asset` as given (times included) and returns its item.
nlohmann::ordered_json insert_media_asset(base::Connection& db, const MediaAsset& asset);

// Sets the name and/or tags text that are given and stamps updated_at;
// returns the item, or nullopt when there is no such row.
std::optional<nlohmann::ordered_json> update_media_asset_labels(const std::string& id,
                                                                const std::optional<std::string>& name,
                                                                const std::optional<std::string>& tags_text);

// Whether a project's scenes or effect clips, a layer composition's document
// or an SFX mapping names the id (a literal substring match: "_" is no wildcard).
bool media_asset_in_use(base::Connection& db, const std::string& id);

// Removes an asset nothing uses, in one transaction, and returns its stored
// path. Throws NotFoundError or AssetInUseError, removing nothing.
std::string delete_unused_media_asset(const std::string& id);

// Removes the row (any owner); an unknown id is no error.
void delete_media_asset(base::Connection& db, const std::string& id);
// Removes the row only while it is a library asset (no owner).
void delete_library_asset(base::Connection& db, const std::string& id);
// Removes every row `project_id` owns.
void delete_project_assets(base::Connection& db, const std::string& project_id);

}  // namespace server::media_assets_store
