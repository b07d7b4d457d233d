#pragma once
// The store of the HTML-block compositions rendered by HyperFrames: saved
// compositions, semantic sound-effect (SFX) mappings onto reusable audio
// assets of the media library, and the brand tree. Every call opens its own
// store connection (_get_conn). Not-found errors carry the composition or
// brand id; invalid input carries a message meant for the user.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/store_errors.h"

namespace server {

// The undeletable root of the brand tree, seeded by the schema upgrade.
inline constexpr const char* ROOT_BRAND_ID = "tessarine";

namespace hyperframes_store {

// ---- Saved compositions -------------------------------------------------

// {id, block_name, name, brand_id, variables, updated_at} read from
// `document`: block_name and name "" when absent, brand_id null, variables {}.
nlohmann::ordered_json hyperframes_composition_summary(const nlohmann::ordered_json& document);

// The summaries of every saved composition, ordered by id.
std::vector<nlohmann::ordered_json> list_hyperframes_compositions();

// The whole stored document, or nullopt.
std::optional<nlohmann::ordered_json> get_hyperframes_composition(const std::string& comp_id);

// Stores `document` exactly as given (key order kept) plus "id" (`comp_id`
// when given and not empty, else its own string "id", else "hf_" and the
// epoch milliseconds) and "updated_at"; replaces an existing row whole.
// Returns the summary. Throws InvalidInputError "{field} must not be null"
// for a null name or block_name, before anything is written.
nlohmann::ordered_json upsert_hyperframes_composition(nlohmann::ordered_json document,
                                                      const std::optional<std::string>& comp_id = std::nullopt);

// Removes the row; an unknown id is no error.
void delete_hyperframes_composition(const std::string& comp_id);

// ---- SFX mappings --------------------------------------------------------

// One mapping joined with its media asset.
struct SfxMapping {
  std::string event_key;
  std::string asset_id;
  bool enabled = true;
  double gain_db = 0;
  double trim_start_sec = 0;
  std::optional<double> trim_end_sec;  // nullopt: no end trim
  double fade_in_sec = 0;
  double fade_out_sec = 0;
  nlohmann::json provenance = nlohmann::json::object();
  std::string updated_at;
  std::string asset_name;
  std::string media_type;
  std::string mime_type;
  std::string stored_path;
  std::optional<std::string> owner_project_id;
};

// The record's fields in the order above.
nlohmann::ordered_json to_json(const SfxMapping& mapping);

// Every mapping whose asset still exists, ordered by event_key.
std::vector<SfxMapping> list_hyperframes_sfx_mappings();

// Validates `payload` (event_key, asset_id, enabled, gain_db, trim_start_sec,
// trim_end_sec, fade_in_sec, fade_out_sec, provenance), inserts the mapping of
// its event key or replaces all its columns, and returns it read back. Throws
// InvalidInputError with the first failed check's message; a refused payload
// changes nothing.
SfxMapping upsert_hyperframes_sfx_mapping(const nlohmann::json& payload);

// Removes the mapping; an unknown key is no error.
void delete_hyperframes_sfx_mapping(const std::string& event_key);

// ---- Brand tree ------------------------------------------------------------

struct BrandNode {
  std::string id;
  std::optional<std::string> parent_id;  // nullopt: a top-level node
  std::string name;
  std::string design_content;
  std::string frame_content;
  std::optional<std::string> title_font, display_font, body_font, mono_font;
  nlohmann::json asset_rules = nlohmann::json::object();  // role -> media asset id
  std::optional<std::string> updated_at;                  // nullopt for the seeded root
};

// The node's fields in the order above.
nlohmann::ordered_json to_json(const BrandNode& node);

// What a brand update changes; an absent member leaves that part alone.
struct BrandUpdate {
  std::optional<std::string> name;
  // The new parent: absent leaves it unchanged, NewParent{nullopt} makes the
  // node top-level.
  struct NewParent {
    std::optional<std::string> id;
  };
  std::optional<NewParent> parent;
  // Any of "title_font", "display_font", "body_font", "mono_font" (a text or
  // null); other keys are ignored.
  std::optional<nlohmann::json> typography;
  // Role -> asset id; null removes the role, any other value sets it.
  std::optional<nlohmann::json> asset_rules;
};

// A node with its whole chain joined: texts and rules from the top down, the
// deepest font of each kind.
struct ResolvedBrand {
  std::string brand_id;
  std::vector<std::string> chain;  // top of the chain first, the asked node last
  std::string design_content;
  std::string frame_content;
  std::optional<std::string> title_font, display_font, body_font, mono_font;
  nlohmann::json asset_rules = nlohmann::json::object();
  std::optional<std::string> updated_at;  // the asked node's
};

// {brand_id, chain, design_content, frame_content, typography{the four fonts},
// asset_rules, updated_at}.
nlohmann::ordered_json to_json(const ResolvedBrand& brand);

// Every node, ordered by id.
std::vector<BrandNode> list_hyperframes_brands();

// The node, or nullopt.
std::optional<BrandNode> get_hyperframes_brand(const std::string& brand_id);

// Creates a node "brand_" + epoch milliseconds with empty texts. Throws
// InvalidInputError "Unknown parent brand 'p'"; two creations in one
// millisecond collide and the second fails with base::SqliteError.
BrandNode create_hyperframes_brand(const std::string& name, const std::optional<std::string>& parent_id);

// Applies `update` in one write transaction and returns the node. Throws
// NotFoundError for an unknown node and InvalidInputError for a parent inside
// the node's own subtree ("Cannot assign a brand as its own descendant's child
// (cycle)"), an unknown parent, or typography or rules of the wrong shape.
BrandNode update_hyperframes_brand(const std::string& brand_id, const BrandUpdate& update);

// Replace the design (colours, fonts, tone) or frame (motion, pacing) text and
// return the node. Throw NotFoundError for an unknown node.
BrandNode set_hyperframes_brand_design(const std::string& brand_id, const std::string& text);
BrandNode set_hyperframes_brand_frame(const std::string& brand_id, const std::string& text);

// Removes a node. Throws InvalidInputError for the root or a node with
// children, NotFoundError for an unknown node.
void delete_hyperframes_brand(const std::string& brand_id);

// Resolves `brand_id` (the root when nullopt) up its parent links: at most 32
// nodes, stopping at a repeated node or a link to a missing node. Throws
// NotFoundError when the asked node does not exist.
ResolvedBrand resolve_hyperframes_brand(const std::optional<std::string>& brand_id = std::nullopt);

// The resolved brand of a saved composition: its brand_id, the root when it
// names none or names a deleted brand. Throws NotFoundError for an unknown
// composition.
ResolvedBrand resolve_composition_brand(const std::string& comp_id);

}  // namespace hyperframes_store
}  // namespace server
