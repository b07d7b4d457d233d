/*
 * Shared plumbing for tables that keep a whole JSON document as text in a `data` column beside its
 * `id`. A writer picks the key with document_id and copies single fields into typed columns with
 * document_column; the two readers parse the stored text back into documents. Each read opens its
 * own connection, and a row whose text is not valid JSON makes the parse throw to the caller.
 */
#include "server/document_store.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/time_text.h"
#include "server/db.h"
#include "server/store_errors.h"

namespace server {

std::string document_id(const nlohmann::ordered_json& document, const std::optional<std::string>& given,
                        const std::string& prefix) {
  if (given && !given->empty()) return *given;
  // An "id" that is not text counts as absent: {"id": 7} falls through to the prefix and the
  // clock, just as {"id": ""} does.
  if (auto it = document.find("id"); it != document.end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return prefix + std::to_string(base::epoch_ms());
}

nlohmann::ordered_json document_field(const nlohmann::ordered_json& document, const char* key,
                                      nlohmann::ordered_json fallback) {
  auto it = document.find(key);
  // Only a missing key takes the fallback; a key that holds null gives back that null.
  return it == document.end() ? std::move(fallback) : *it;
}

std::vector<nlohmann::ordered_json> stored_documents(const std::string& table) {
  auto db = _get_conn();
  std::vector<nlohmann::ordered_json> out;
  // A SQL parameter can stand for a value but not for a table name, so the name is joined in and
  // must be one of our own.
  for (const auto& row : db.query("SELECT data FROM " + table + " ORDER BY id"))
    out.push_back(nlohmann::ordered_json::parse(*row.text("data")));
  return out;
}

std::optional<nlohmann::ordered_json> stored_document(const std::string& table, const std::string& id) {
  auto db = _get_conn();
  auto row = db.query_one("SELECT data FROM " + table + " WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return nlohmann::ordered_json::parse(*row->text("data"));
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

base::SqlParam document_column(const nlohmann::ordered_json& document, const std::string& field,
                               base::SqlParam fallback) {
  auto it = document.find(field);
  if (it == document.end()) return fallback;
  const auto& value = *it;
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
      throw InvalidInputError(field + " must not be null");
    case nlohmann::ordered_json::value_t::string:
      return value.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned:
      // Beyond int64 SQLite keeps it as a real, as it would any large number.
      if (value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return value.get<double>();
      // The parser reads a plain 5 as unsigned, so ordinary non-negative numbers arrive here; the
      // check above keeps the cast in range.
      return static_cast<int64_t>(value.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>();
    default:
      return base::dumps(value);
  }
}

}  // namespace server
