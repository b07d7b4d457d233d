#pragma once
// What the document stores (layer and HTML-block compositions) share: how a
// document's id is chosen, how its fields are read with defaults, and how a
// field is copied into a row column of its own (name, duration, block_name).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sqlite.h"

namespace server {

// The id a document is stored under: `given` when present and not empty, else
// the document's own non-empty string "id", else `prefix` and the current
// epoch milliseconds.
std::string document_id(const nlohmann::ordered_json& document, const std::optional<std::string>& given,
                        const std::string& prefix);

// document[key], or `fallback` when the document has no such key.
nlohmann::ordered_json document_field(const nlohmann::ordered_json& document, const char* key,
                                      nlohmann::ordered_json fallback);

// The stored documents of `table` ("compositions" or
// "hyperframes_compositions", never outside text), ordered by id; or the one
// under `id`, nullopt when there is none.
std::vector<nlohmann::ordered_json> stored_documents(const std::string& table);
std::optional<nlohmann::ordered_json> stored_document(const std::string& table, const std::string& id);

// `text` in single quotes, as error details show user-given names.
std::string quoted(const std::string& text);

// The SQL value of document[field] for its own column: `fallback` when the
// document lacks the field; a text, integer or real as itself, a boolean as 0
// or 1, an object or list as its JSON text. Throws InvalidInputError
// "{field} must not be null" for null, so a NOT NULL column never meets one.
base::SqlParam document_column(const nlohmann::ordered_json& document, const std::string& field,
                               base::SqlParam fallback);

}  // namespace server
