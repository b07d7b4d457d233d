/*
 * Keeps each composition as a whole JSON document, with its name, duration, background and update
 * time copied into columns beside it. upsert_composition writes both forms, while attach_asset
 * edits the stored document in place and touches just the data and time columns. Summaries are
 * built from the document, so listing and storing return the same shape.
 */
#include "server/compositions_store.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/time_text.h"
#include "server/db.h"
#include "server/document_store.h"
#include "server/media_assets_store.h"

namespace server::compositions_store {
namespace {

using nlohmann::ordered_json;

// Used for both the summary and the columns, so the two agree when a document leaves these fields
// out.
constexpr double DEFAULT_DURATION = 5;
constexpr const char* DEFAULT_BACKGROUND = "#09090b";

// Parsing into ordered_json keeps the key order, so a document that is edited and written back
// does not get its keys rearranged.
ordered_json parse_document(const base::Row& row) { return ordered_json::parse(*row.text("data")); }

}  // namespace

// An absent name reads as "" here, although upsert_composition passes the id as the fallback for
// the name column.
ordered_json composition_summary(const ordered_json& document) {
  ordered_json summary = ordered_json::object();
  summary["id"] = document_field(document, "id", "");
  summary["name"] = document_field(document, "name", "");
  summary["duration"] = document_field(document, "duration", DEFAULT_DURATION);
  summary["background"] = document_field(document, "background", DEFAULT_BACKGROUND);
  summary["updated_at"] = document_field(document, "updated_at", nullptr);
  return summary;
}

std::vector<ordered_json> list_compositions() {
  std::vector<ordered_json> out;
  for (const auto& document : stored_documents("compositions")) out.push_back(composition_summary(document));
  return out;
}

std::optional<ordered_json> get_composition(const std::string& comp_id) {
  return stored_document("compositions", comp_id);
}

ordered_json upsert_composition(ordered_json document, const std::optional<std::string>& comp_id) {
  if (!document.is_object()) throw InvalidInputError("Composition must be a JSON object");
  // The id is settled before the columns are read because it is the fallback for the name.
  std::string id = document_id(document, comp_id, "comp_");
  // Each column is checked before the connection opens: a refused document writes nothing.
  base::SqlParam name = document_column(document, "name", id);
  base::SqlParam duration = document_column(document, "duration", DEFAULT_DURATION);
  base::SqlParam background = document_column(document, "background", DEFAULT_BACKGROUND);
  // Overwrites any id the document carried, so the row key and the stored JSON cannot disagree.
  document["id"] = id;
  document["updated_at"] = base::utc_z();
  auto db = _get_conn();
  db.execute(
      "INSERT INTO compositions (id, name, duration, background, updated_at, data) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, duration = excluded.duration, "
      "background = excluded.background, updated_at = excluded.updated_at, data = excluded.data",
      {id, name, duration, background, document["updated_at"].get<std::string>(), base::dumps(document)});
  return composition_summary(document);
}

void delete_composition(const std::string& comp_id) {
  auto db = _get_conn();
  db.execute("DELETE FROM compositions WHERE id = ?", {comp_id});
}

ordered_json attach_asset(const std::string& comp_id, const std::string& layer_id, const std::string& asset_id) {
  auto db = _get_conn();
  // One immediate transaction: two attaches to different layers of one
  // document both survive instead of the later overwriting the earlier.
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    auto row = c.query_one("SELECT data FROM compositions WHERE id = ?", {comp_id});
    if (!row) throw NotFoundError(comp_id, "Composition " + quoted(comp_id) + " not found");
    // Looked up on the transaction's own connection, so the asset check and the update below see
    // the same state of the database.
    if (!media_assets_store::find_media_asset(c, asset_id))
      throw InvalidInputError("Media asset " + quoted(asset_id) + " not found");
    ordered_json document = parse_document(*row);
    // find on a value that is not an object returns end(), so the type can be checked afterwards
    // together with the other conditions.
    auto layers = document.find("layers");
    if (!document.is_object() || layers == document.end() || !layers->is_array())
      throw InvalidInputError("Composition does not expose editable layers");
    // Points into `document`; it stays valid because the layers array is not resized before the
    // asset id is set.
    ordered_json* layer = nullptr;
    for (auto& candidate : *layers) {
      // The ids are compared as JSON values: a missing id compares as null and a numeric 7 does
      // not match "7".
      if (candidate.is_object() && candidate.value("id", ordered_json()) == ordered_json(layer_id)) {
        layer = &candidate;
        break;
      }
    }
    if (!layer) throw NotFoundError(layer_id, "Composition layer " + quoted(layer_id) + " not found");
    (*layer)["asset_id"] = asset_id;
    document["updated_at"] = base::utc_z();
    // The name, duration and background columns are left alone because attaching an asset does not
    // change those fields.
    c.execute("UPDATE compositions SET data = ?, updated_at = ? WHERE id = ?",
              {base::dumps(document), document["updated_at"].get<std::string>(), comp_id});
    return document;
  });
}

}  // namespace server::compositions_store
