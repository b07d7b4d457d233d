/*
 * Stores and reads back three kinds of records: composition documents kept as JSON, sound mappings
 * keyed by event, and brand nodes that form a tree through their parent ids. Rows become structs
 * in the two from_row helpers, and structs become response JSON in the to_json overloads. Writes
 * that depend on a prior read or check do both inside one immediate transaction, so the helpers
 * taking a connection must be handed the transaction's own. Resolving a brand walks from a node up
 * to its top ancestor and then merges downwards, so deeper nodes win. A composition is tied to a
 * brand only by an id inside its document, and resolution falls back to the root brand when that
 * id leads nowhere.
 */
#include "server/hyperframes_store.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "base/json_text.h"
#include "base/text.h"
#include "base/time_text.h"
#include "server/db.h"
#include "server/document_store.h"
#include "server/media_assets_store.h"

namespace server::hyperframes_store {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- SFX mappings --------------------------------------------------------

template <class T>
ordered_json or_null(const std::optional<T>& value) {
  // An empty optional becomes JSON null, so the key is still present in the answer instead of
  // being dropped.
  return value ? ordered_json(*value) : ordered_json();
}

// The statement stops before any WHERE or ORDER BY so that callers can append their own. The join
// is an inner one: a mapping whose asset row is gone is not returned at all. Column names and the
// asset_name alias must match what sfx_from_row asks for.
constexpr const char* SFX_SELECT =
    "SELECT m.event_key, m.asset_id, m.enabled, m.gain_db, m.trim_start_sec, m.trim_end_sec, "
    "m.fade_in_sec, m.fade_out_sec, m.provenance, m.updated_at, a.name AS asset_name, a.media_type, "
    "a.mime_type, a.stored_path, a.owner_project_id "
    "FROM hyperframes_sfx_mappings AS m JOIN media_assets AS a ON a.id = m.asset_id";

// The two ids are dereferenced without a fallback, so a query passed here must yield them
// non-null. Other nulls turn into neutral defaults, except trim_end_sec and owner_project_id,
// where null carries a meaning (no end trim, no owner) and is kept.
SfxMapping sfx_from_row(const base::Row& row) {
  SfxMapping m;
  m.event_key = *row.text("event_key");
  m.asset_id = *row.text("asset_id");
  m.enabled = row.boolean("enabled").value_or(true);
  m.gain_db = row.real("gain_db").value_or(0);
  m.trim_start_sec = row.real("trim_start_sec").value_or(0);
  m.trim_end_sec = row.real("trim_end_sec");
  m.fade_in_sec = row.real("fade_in_sec").value_or(0);
  m.fade_out_sec = row.real("fade_out_sec").value_or(0);
  m.provenance = row.json("provenance").value_or(json::object());
  m.updated_at = row.text("updated_at").value_or("");
  m.asset_name = row.text("asset_name").value_or("");
  m.media_type = row.text("media_type").value_or("");
  m.mime_type = row.text("mime_type").value_or("");
  m.stored_path = row.text("stored_path").value_or("");
  m.owner_project_id = row.text("owner_project_id");
  return m;
}

// A missing key, a value of another type and a blank string all end in the same error. The trimmed
// text is what gets returned and stored, so " click " and "click" address the same mapping.
std::string required_text(const json& payload, const std::string& key) {
  auto it = payload.find(key);
  std::string value = it != payload.end() && it->is_string() ? base::trim(it->get<std::string>()) : "";
  if (value.empty()) throw InvalidInputError(key + " must be a non-empty string");
  return value;
}

// The numeric fields in validation order. Only trim_end_sec may be null (no
// end trim); the others have NOT NULL columns, so their null is refused here.
struct NumberField {
  const char* key;
  // Used only when the key is absent from the payload; an explicit null never falls back to it.
  std::optional<double> fallback;
  bool nullable;
  bool may_be_negative;
};
// The order is relied on twice: it decides which bad field is reported first, and
// upsert_hyperframes_sfx_mapping unpacks the results by position. Moving an entry here without
// moving the name there would store one field's value in another's column.
constexpr std::array<NumberField, 5> SFX_NUMBERS{{
    {"gain_db", 0.0, false, true},
    {"trim_start_sec", 0.0, false, false},
    {"trim_end_sec", std::nullopt, true, false},
    {"fade_in_sec", 0.0, false, false},
    {"fade_out_sec", 0.0, false, false},
}};

// The result is empty only for trim_end_sec, absent or null; the other fields have a fallback and
// refuse null. That is what lets the caller dereference those four without a check. For example,
// gain_db of -6 passes, fade_in_sec of -0.5 is refused, and a missing fade_in_sec gives 0.
std::optional<double> checked_number(const json& payload, const NumberField& field) {
  auto it = payload.find(field.key);
  if (it == payload.end()) return field.fallback;
  const std::string key = field.key;
  if (it->is_null()) {
    if (field.nullable) return std::nullopt;
    throw InvalidInputError(key + " must not be null");
  }
  if (!it->is_number()) throw InvalidInputError(key + " must be a number or null");
  double value = it->get<double>();
  if (!field.may_be_negative && value < 0) throw InvalidInputError(key + " cannot be negative");
  return value;
}

// ---- Brand tree ------------------------------------------------------------

constexpr const char* BRAND_COLUMNS =
    "id, parent_id, name, design_content, frame_content, title_font, display_font, body_font, mono_font, "
    "asset_rules, updated_at";

// Must stay in the same order as the pointers fonts_of returns, because both are indexed together.
constexpr std::array<const char*, 4> FONT_FIELDS{"title_font", "display_font", "body_font", "mono_font"};

// A null font means the node sets none and takes it from above when resolved. Anything but an
// object in asset_rules is read as an empty object, since later code iterates it by role and
// assigns into it by key.
BrandNode brand_from_row(const base::Row& row) {
  BrandNode node;
  node.id = *row.text("id");
  node.parent_id = row.text("parent_id");
  node.name = row.text("name").value_or("");
  node.design_content = row.text("design_content").value_or("");
  node.frame_content = row.text("frame_content").value_or("");
  node.title_font = row.text("title_font");
  node.display_font = row.text("display_font");
  node.body_font = row.text("body_font");
  node.mono_font = row.text("mono_font");
  auto rules = row.json("asset_rules");
  node.asset_rules = rules && rules->is_object() ? *rules : json::object();
  node.updated_at = row.text("updated_at");
  return node;
}

// The four font fields of a node or a resolved brand, in FONT_FIELDS order.
template <class T>
std::array<std::optional<std::string>*, 4> fonts_of(T& x) {
  // The pointers lead into `x` itself, so writing through them changes the node, and they are
  // valid only as long as it lives. The element type is non-const, so a const node is not
  // accepted.
  return {&x.title_font, &x.display_font, &x.body_font, &x.mono_font};
}

// Works on the caller's connection, so inside a transaction it sees the same state the later write
// applies to.
std::optional<BrandNode> read_brand(base::Connection& db, const std::string& brand_id) {
  auto row = db.query_one(std::string("SELECT ") + BRAND_COLUMNS + " FROM hyperframes_brands WHERE id = ?", {brand_id});
  if (!row) return std::nullopt;
  return brand_from_row(*row);
}

// For callers that cannot go on without the node: absence becomes a NotFoundError carrying the id,
// where read_brand just returns nullopt.
BrandNode require_brand(base::Connection& db, const std::string& brand_id) {
  auto node = read_brand(db, brand_id);
  if (!node) throw NotFoundError(brand_id);
  return *node;
}

// Whether `candidate` is `brand_id` or lies anywhere below it. Each node is
// visited once, so a cycle already in the table cannot loop forever.
bool in_subtree(base::Connection& db, const std::string& brand_id, const std::string& candidate) {
  // Walks downwards through parent_id with a list of nodes still to expand. With a over b over c,
  // asking whether c lies under a takes a, then b, then c, and answers true; asking whether a lies
  // under c takes only c and answers false.
  std::set<std::string> seen{brand_id};
  std::vector<std::string> pending{brand_id};
  while (!pending.empty()) {
    std::string current = pending.back();
    pending.pop_back();
    // Tested before the children are read, so the first round already catches a brand offered as
    // its own parent.
    if (current == candidate) return true;
    for (const auto& row : db.query("SELECT id FROM hyperframes_brands WHERE parent_id = ?", {current})) {
      std::string child = *row.text("id");
      if (seen.insert(child).second) pending.push_back(child);
    }
  }
  return false;
}

// Overwrites all the editable columns, not just changed ones. The node must therefore have been
// read in the same transaction, or edits made in between would be written back to their old
// values. An id without a row updates nothing and raises no error.
void write_brand(base::Connection& db, const BrandNode& node) {
  db.execute(
      "UPDATE hyperframes_brands SET name = ?, parent_id = ?, design_content = ?, frame_content = ?, "
      "title_font = ?, display_font = ?, body_font = ?, mono_font = ?, asset_rules = ?, updated_at = ? "
      "WHERE id = ?",
      {node.name, node.parent_id, node.design_content, node.frame_content, node.title_font, node.display_font,
       node.body_font, node.mono_font, base::dumps(node.asset_rules), node.updated_at, node.id});
}

// `field` picks which of the node's texts to replace, so the design and frame setters share one
// path. The immediate transaction takes the write lock before the read, which keeps a concurrent
// edit of another field from being lost when write_brand rewrites the row.
BrandNode set_brand_text(const std::string& brand_id, std::string BrandNode::*field, const std::string& text) {
  auto db = _get_conn();
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    BrandNode node = require_brand(c, brand_id);
    node.*field = text;
    node.updated_at = base::utc_z();
    write_brand(c, node);
    return node;
  });
}

// The texts of the chain, top first, trimmed and without empty ones.
std::string join_texts(const std::vector<BrandNode>& chain, std::string BrandNode::*field) {
  // The separator goes in only once something precedes it, so blank nodes leave no stray rule. The
  // texts "A", "  " and "B" give A, a line of three dashes, then B.
  std::string out;
  for (const auto& node : chain) {
    std::string text = base::trim(node.*field);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n---\n\n";
    out += text;
  }
  return out;
}

// Counts the resolved brand itself, so at most 31 ancestors are followed. In a longer chain it is
// the topmost nodes that are left out, because the walk starts at the bottom.
constexpr size_t MAX_CHAIN = 32;

}  // namespace

// ---- Saved compositions -------------------------------------------------

ordered_json hyperframes_composition_summary(const ordered_json& document) {
  // Just these keys go out, so listing and saving answer without the rest of the document.
  ordered_json summary = ordered_json::object();
  summary["id"] = document_field(document, "id", "");
  summary["block_name"] = document_field(document, "block_name", "");
  summary["name"] = document_field(document, "name", "");
  summary["brand_id"] = document_field(document, "brand_id", nullptr);
  summary["variables"] = document_field(document, "variables", ordered_json::object());
  summary["updated_at"] = document_field(document, "updated_at", nullptr);
  return summary;
}

std::vector<ordered_json> list_hyperframes_compositions() {
  std::vector<ordered_json> out;
  for (const auto& document : stored_documents("hyperframes_compositions"))
    out.push_back(hyperframes_composition_summary(document));
  return out;
}

std::optional<ordered_json> get_hyperframes_composition(const std::string& comp_id) {
  return stored_document("hyperframes_compositions", comp_id);
}

ordered_json upsert_hyperframes_composition(ordered_json document, const std::optional<std::string>& comp_id) {
  if (!document.is_object()) throw InvalidInputError("Composition must be a JSON object");
  std::string id = document_id(document, comp_id, "hf_");
  base::SqlParam block_name = document_column(document, "block_name", "");
  base::SqlParam name = document_column(document, "name", id);
  // The settled id and the new time go into the document before it is serialized, so the `data`
  // text agrees with the id and updated_at columns, whatever the caller sent in those fields.
  document["id"] = id;
  document["updated_at"] = base::utc_z();
  auto db = _get_conn();
  // Saving under an existing id replaces the whole document; nothing is merged with the stored
  // one. The brand id lives only inside `data`, with no column of its own.
  db.execute(
      "INSERT INTO hyperframes_compositions (id, block_name, name, updated_at, data) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET block_name = excluded.block_name, name = excluded.name, "
      "updated_at = excluded.updated_at, data = excluded.data",
      {id, block_name, name, document["updated_at"].get<std::string>(), base::dumps(document)});
  return hyperframes_composition_summary(document);
}

// An id that is not stored deletes nothing and is no error, unlike delete_hyperframes_brand, which
// throws.
void delete_hyperframes_composition(const std::string& comp_id) {
  auto db = _get_conn();
  db.execute("DELETE FROM hyperframes_compositions WHERE id = ?", {comp_id});
}

// ---- SFX mappings --------------------------------------------------------

ordered_json to_json(const SfxMapping& m) {
  ordered_json out = ordered_json::object();
  out["event_key"] = m.event_key;
  out["asset_id"] = m.asset_id;
  out["enabled"] = m.enabled;
  out["gain_db"] = m.gain_db;
  out["trim_start_sec"] = m.trim_start_sec;
  out["trim_end_sec"] = or_null(m.trim_end_sec);
  out["fade_in_sec"] = m.fade_in_sec;
  out["fade_out_sec"] = m.fade_out_sec;
  // Dumping and parsing again rebuilds the value as ordered_json, the type the rest of the answer
  // uses.
  out["provenance"] = ordered_json::parse(m.provenance.dump());
  out["updated_at"] = m.updated_at;
  out["asset_name"] = m.asset_name;
  out["media_type"] = m.media_type;
  out["mime_type"] = m.mime_type;
  out["stored_path"] = m.stored_path;
  out["owner_project_id"] = or_null(m.owner_project_id);
  return out;
}

std::vector<SfxMapping> list_hyperframes_sfx_mappings() {
  auto db = _get_conn();
  std::vector<SfxMapping> out;
  for (const auto& row : db.query(std::string(SFX_SELECT) + " ORDER BY m.event_key")) out.push_back(sfx_from_row(row));
  return out;
}

// Replaces a mapping as a whole: a field left out returns to its default and does not keep its
// stored value. A mapping saved with gain_db -6 and sent again without gain_db ends at 0. Payload
// shape is checked before a connection is taken; checks that need the asset come later, inside the
// transaction.
SfxMapping upsert_hyperframes_sfx_mapping(const json& payload) {
  if (!payload.is_object()) throw InvalidInputError("SFX mapping must be an object");
  std::string event_key = required_text(payload, "event_key");
  std::string asset_id = required_text(payload, "asset_id");
  std::array<std::optional<double>, SFX_NUMBERS.size()> numbers;
  for (size_t i = 0; i < SFX_NUMBERS.size(); ++i) numbers[i] = checked_number(payload, SFX_NUMBERS[i]);
  // Unpacked by position, in the order of SFX_NUMBERS.
  auto [gain_db, trim_start, trim_end, fade_in, fade_out] = numbers;

  // A mapping is on unless the payload says otherwise. Leaving the key out is fine, but an
  // explicit null is refused because it is not a boolean; the same holds for provenance, which
  // must be an object.
  bool enabled = true;
  if (auto it = payload.find("enabled"); it != payload.end()) {
    if (!it->is_boolean()) throw InvalidInputError("enabled must be a boolean");
    enabled = it->get<bool>();
  }
  json provenance = json::object();
  if (auto it = payload.find("provenance"); it != payload.end()) {
    if (!it->is_object()) throw InvalidInputError("provenance must be an object");
    provenance = *it;
  }

  auto db = _get_conn();
  // The asset checks and the write share one transaction, so the asset
  // cannot change between being judged and being mapped.
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    auto asset = media_assets_store::find_media_asset(c, asset_id);
    if (!asset) throw InvalidInputError("asset_id does not reference a media asset");
    if (asset->media_type != "audio") throw InvalidInputError("SFX mappings require an audio media asset");
    if (asset->owner_project_id) throw InvalidInputError("SFX mappings require a reusable ownerless audio asset");
    // With the error_code overload a file system failure yields false instead of an exception, so
    // an unreadable path is refused with the same message as a missing file.
    std::error_code ec;
    if (!std::filesystem::exists(asset->stored_path, ec))
      throw InvalidInputError("SFX audio asset file is unavailable");
    // Equal values are refused too, since nothing would be left to play. With trim_start_sec
    // omitted the start is 0, so a trim_end_sec of 0 fails and 0.1 passes.
    if (trim_end && *trim_end <= *trim_start)
      throw InvalidInputError("trim_end_sec must be greater than trim_start_sec");

    // trim_end is handed over as an optional, so an absent end is stored as NULL; the other
    // numbers are dereferenced, which checked_number has made valid.
    c.execute(
        "INSERT INTO hyperframes_sfx_mappings (event_key, asset_id, enabled, gain_db, trim_start_sec, "
        "trim_end_sec, fade_in_sec, fade_out_sec, provenance, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(event_key) DO UPDATE SET asset_id = excluded.asset_id, enabled = excluded.enabled, "
        "gain_db = excluded.gain_db, trim_start_sec = excluded.trim_start_sec, "
        "trim_end_sec = excluded.trim_end_sec, fade_in_sec = excluded.fade_in_sec, "
        "fade_out_sec = excluded.fade_out_sec, provenance = excluded.provenance, "
        "updated_at = excluded.updated_at",
        {event_key, asset_id, enabled, *gain_db, *trim_start, trim_end, *fade_in, *fade_out,
         base::dumps(provenance, {.sort_keys = true}), base::utc_z()});
    // Read back through the join because the answer also carries the asset's name, type and path.
    // The row is certain to be found: it was just written, and its asset was seen in this same
    // transaction.
    return sfx_from_row(*c.query_one(std::string(SFX_SELECT) + " WHERE m.event_key = ?", {event_key}));
  });
}

void delete_hyperframes_sfx_mapping(const std::string& event_key) {
  auto db = _get_conn();
  db.execute("DELETE FROM hyperframes_sfx_mappings WHERE event_key = ?", {event_key});
}

// ---- Brand tree ------------------------------------------------------------

ordered_json to_json(const BrandNode& node) {
  ordered_json out = ordered_json::object();
  out["id"] = node.id;
  out["parent_id"] = or_null(node.parent_id);
  out["name"] = node.name;
  out["design_content"] = node.design_content;
  out["frame_content"] = node.frame_content;
  out["title_font"] = or_null(node.title_font);
  out["display_font"] = or_null(node.display_font);
  out["body_font"] = or_null(node.body_font);
  out["mono_font"] = or_null(node.mono_font);
  out["asset_rules"] = ordered_json::parse(node.asset_rules.dump());
  out["updated_at"] = or_null(node.updated_at);
  return out;
}

// Fonts are nested under "typography" here, while a single node's JSON has them at the top level.
ordered_json to_json(const ResolvedBrand& brand) {
  ordered_json out = ordered_json::object();
  out["brand_id"] = brand.brand_id;
  out["chain"] = brand.chain;
  out["design_content"] = brand.design_content;
  out["frame_content"] = brand.frame_content;
  ordered_json typography = ordered_json::object();
  typography["title_font"] = or_null(brand.title_font);
  typography["display_font"] = or_null(brand.display_font);
  typography["body_font"] = or_null(brand.body_font);
  typography["mono_font"] = or_null(brand.mono_font);
  out["typography"] = std::move(typography);
  out["asset_rules"] = ordered_json::parse(brand.asset_rules.dump());
  out["updated_at"] = or_null(brand.updated_at);
  return out;
}

std::vector<BrandNode> list_hyperframes_brands() {
  auto db = _get_conn();
  std::vector<BrandNode> out;
  for (const auto& row : db.query(std::string("SELECT ") + BRAND_COLUMNS + " FROM hyperframes_brands ORDER BY id"))
    out.push_back(brand_from_row(row));
  return out;
}

std::optional<BrandNode> get_hyperframes_brand(const std::string& brand_id) {
  auto db = _get_conn();
  return read_brand(db, brand_id);
}

BrandNode create_hyperframes_brand(const std::string& name, const std::optional<std::string>& parent_id) {
  auto db = _get_conn();
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    // Checked inside the transaction, so the parent cannot be deleted between the check and the
    // insert. No cycle check is needed, as a brand being created has no children yet. Without a
    // parent id the new node stands at the top of its own tree, not under the root brand.
    if (parent_id && !read_brand(c, *parent_id)) throw InvalidInputError("Unknown parent brand " + quoted(*parent_id));
    BrandNode node;
    node.id = "brand_" + std::to_string(base::epoch_ms());
    node.parent_id = parent_id;
    node.name = name;
    node.updated_at = base::utc_z();
    c.execute(
        "INSERT INTO hyperframes_brands (id, parent_id, name, design_content, frame_content, asset_rules, "
        "updated_at) VALUES (?, ?, ?, '', '', '{}', ?)",
        {node.id, node.parent_id, node.name, node.updated_at});
    return node;
  });
}

// Changes just what the update carries. For the parent, a font or an asset role, leaving it out
// keeps the stored value, while giving null clears it.
BrandNode update_hyperframes_brand(const std::string& brand_id, const BrandUpdate& update) {
  // Shape checks first: a refused update opens nothing.
  if (update.typography) {
    if (!update.typography->is_object()) throw InvalidInputError("typography must be an object");
    for (const char* field : FONT_FIELDS) {
      auto it = update.typography->find(field);
      if (it != update.typography->end() && !it->is_string() && !it->is_null())
        throw InvalidInputError(std::string(field) + " must be a string or null");
    }
  }
  if (update.asset_rules && !update.asset_rules->is_object()) throw InvalidInputError("asset_rules must be an object");

  auto db = _get_conn();
  // Read, cycle check and write in one immediate transaction: two concurrent
  // re-parentings (a under b, b under a) cannot both pass their checks.
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    BrandNode node = require_brand(c, brand_id);
    if (update.name) node.name = *update.name;
    if (update.parent) {
      // Two levels of absence: `update.parent` being set means the link is to change, and an empty
      // id inside it means the brand is to have no parent.
      const auto& parent = update.parent->id;
      if (parent) {
        // With x over y, giving x the parent y is refused here, as is giving x itself. An unknown
        // id is not found in the subtree, so it passes on to the next check and gets its own
        // message.
        if (in_subtree(c, brand_id, *parent))
          throw InvalidInputError("Cannot assign a brand as its own descendant's child (cycle)");
        if (!read_brand(c, *parent)) throw InvalidInputError("Unknown parent brand " + quoted(*parent));
      }
      node.parent_id = parent;
    }
    if (update.typography) {
      // A cleared font is inherited again on resolving. An empty string is not the same as null:
      // it counts as set and overrides the ancestors' font.
      for (size_t i = 0; i < FONT_FIELDS.size(); ++i) {
        auto it = update.typography->find(FONT_FIELDS[i]);
        if (it == update.typography->end()) continue;
        *fonts_of(node)[i] = it->is_null() ? std::nullopt : std::optional<std::string>(it->get<std::string>());
      }
    }
    if (update.asset_rules) {
      // Merged role by role, not replaced. Stored rules of logo: a1 and music: b2, updated with
      // logo: null and music: c3, end as music: c3 alone; a role that is not mentioned stays as it
      // was.
      for (const auto& [role, asset] : update.asset_rules->items()) {
        if (asset.is_null())
          node.asset_rules.erase(role);
        else
          node.asset_rules[role] = asset;
      }
    }
    // Moves forward on each accepted update, even one that carries no change.
    node.updated_at = base::utc_z();
    write_brand(c, node);
    return node;
  });
}

BrandNode set_hyperframes_brand_design(const std::string& brand_id, const std::string& text) {
  return set_brand_text(brand_id, &BrandNode::design_content, text);
}

BrandNode set_hyperframes_brand_frame(const std::string& brand_id, const std::string& text) {
  return set_brand_text(brand_id, &BrandNode::frame_content, text);
}

// Refusals come in a fixed order: the root brand before a connection is taken, then an unknown id,
// then a brand with children. Compositions still naming the brand do not block it, because
// resolve_composition_brand falls back to the root.
void delete_hyperframes_brand(const std::string& brand_id) {
  if (brand_id == ROOT_BRAND_ID) throw InvalidInputError("Cannot delete the tessarine root brand");
  auto db = _get_conn();
  base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    require_brand(c, brand_id);
    // Shares the transaction with the delete, so no child can be attached in between and left
    // pointing at a missing parent.
    if (c.query_one("SELECT 1 FROM hyperframes_brands WHERE parent_id = ? LIMIT 1", {brand_id}))
      throw InvalidInputError("Cannot delete a brand that still has child brands");
    c.execute("DELETE FROM hyperframes_brands WHERE id = ?", {brand_id});
  });
}

ResolvedBrand resolve_hyperframes_brand(const std::optional<std::string>& brand_id) {
  const std::string target = brand_id ? *brand_id : std::string(ROOT_BRAND_ID);
  auto db = _get_conn();
  // The brand asked for must exist, else NotFoundError is thrown. A missing ancestor further up
  // merely ends the walk.
  std::vector<BrandNode> chain{require_brand(db, target)};
  std::set<std::string> seen{target};
  while (chain.size() < MAX_CHAIN && chain.back().parent_id) {
    const std::string parent = *chain.back().parent_id;
    // insert reports false for an id already collected, so with a under b and b under a the chain
    // of a stops at two nodes.
    if (!seen.insert(parent).second) break;  // a cycle in the table
    auto node = read_brand(db, parent);
    if (!node) break;  // a dangling link: keep what was collected
    chain.push_back(std::move(*node));
  }
  // Collected from the target upwards, but merging needs the top first: both the override order
  // below and the order of the joined texts depend on this.
  std::reverse(chain.begin(), chain.end());

  ResolvedBrand out;
  out.brand_id = target;
  for (auto& node : chain) {
    out.chain.push_back(node.id);
    // Top first: a deeper node that sets a font wins.
    auto node_fonts = fonts_of(node);
    auto resolved_fonts = fonts_of(out);
    // An unset font leaves what an ancestor gave. With title fonts A at the top, none in the
    // middle and B at the bottom, the result is A, A, then B.
    for (size_t i = 0; i < FONT_FIELDS.size(); ++i)
      if (*node_fonts[i]) *resolved_fonts[i] = *node_fonts[i];
    // The deepest node naming a role supplies its entire value; nested values are not merged with
    // an ancestor's.
    for (const auto& [role, asset] : node.asset_rules.items()) out.asset_rules[role] = asset;
  }
  out.design_content = join_texts(chain, &BrandNode::design_content);
  out.frame_content = join_texts(chain, &BrandNode::frame_content);
  // After the reversal the last node is the target, so this is the target's own time and does not
  // reflect later edits to its ancestors.
  out.updated_at = chain.back().updated_at;
  return out;
}

ResolvedBrand resolve_composition_brand(const std::string& comp_id) {
  auto document = get_hyperframes_composition(comp_id);
  // Thrown outside the try below, so an unknown composition reaches the caller and is not mistaken
  // for a deleted brand.
  if (!document) throw NotFoundError(comp_id);
  std::optional<std::string> brand_id;
  // A brand_id that is missing, not a string or empty leaves the optional unset, which resolves to
  // the root brand.
  if (auto it = document->find("brand_id"); it != document->end() && it->is_string() && !it->get<std::string>().empty())
    brand_id = it->get<std::string>();
  try {
    // The fallback runs outside the try block's protection: if the root brand is missing as well,
    // its NotFoundError goes to the caller.
    return resolve_hyperframes_brand(brand_id);
  } catch (const NotFoundError&) {
    // A deleted brand never stops a composition from rendering.
    return resolve_hyperframes_brand(std::nullopt);
  }
}

}  // namespace server::hyperframes_store
