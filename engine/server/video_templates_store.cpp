/*
 * Looks up one template row by id and version and returns its parsed data, with both keys bound
 * according to their JSON type.
 */
#include "server/video_templates_store.h"

#include <nlohmann/json.hpp>

#include "server/db.h"

namespace server::video_templates_store {
namespace {

base::SqlParam key_param(const nlohmann::json& v) {
  // Tested before is_number, which holds for integers too: otherwise 3 would bind as the real 3.0.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return v.get<double>();
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

std::optional<nlohmann::json> find_video_template(const nlohmann::json& id, const nlohmann::json& version) {
  auto db = get_db();
  auto row = db.query_one("SELECT data FROM video_templates WHERE id = ? AND version = ?",
                          {key_param(id), key_param(version)});
  if (!row) return std::nullopt;
  const auto data_text = row->text("data");
  return data_text ? nlohmann::json::parse(*data_text, nullptr, false) : nlohmann::json();
}

}  // namespace server::video_templates_store
