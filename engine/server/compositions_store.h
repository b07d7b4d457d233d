#pragma once
// Layer compositions: user-authored motion graphics kept whole as JSON
// documents in the table `compositions`. Every call opens its own store
// connection (_get_conn). A document is stored exactly as received, key order
// included, plus the "id" and "updated_at" the store sets.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/store_errors.h"

namespace server::compositions_store {

// {id, name, duration, background, updated_at} read from `document`: id and
// name "" when absent, duration 5, background "#09090b", updated_at null.
nlohmann::ordered_json composition_summary(const nlohmann::ordered_json& document);

// The summaries of every stored document, ordered by id.
std::vector<nlohmann::ordered_json> list_compositions();

// The whole stored document, or nullopt when no document has that id.
std::optional<nlohmann::ordered_json> get_composition(const std::string& comp_id);

// Stores `document` under `comp_id` when given (and not empty), else its own
// string "id", else "comp_" and the current epoch milliseconds; replaces every
// column of an existing row. Sets "id" and "updated_at" in the stored copy and
// returns its summary. Throws InvalidInputError "{field} must not be null"
// when name, duration or background is null, before anything is written.
nlohmann::ordered_json upsert_composition(nlohmann::ordered_json document,
                                          const std::optional<std::string>& comp_id = std::nullopt);

// Removes the document; an unknown id is no error.
void delete_composition(const std::string& comp_id);

// Sets "asset_id" on the first layer whose "id" is `layer_id` and returns the
// updated document, all in one write transaction. Throws NotFoundError
// "Composition 'c' not found" or "Composition layer 'l' not found", and
// InvalidInputError "Media asset 'a' not found" or "Composition does not
// expose editable layers"; a refused attach changes nothing.
nlohmann::ordered_json attach_asset(const std::string& comp_id, const std::string& layer_id,
                                    const std::string& asset_id);

}  // namespace server::compositions_store
