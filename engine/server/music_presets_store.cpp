/*
 * Reads and saves music preset rows as JSON objects. Each public call opens a connection; reads
 * turn rows into JSON through one shared helper, and a save binds the members through another
 * before reading the row back.
 */
#include "server/music_presets_store.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "server/db.h"

namespace server::music_presets_store {

using nlohmann::json;

namespace {

json preset_of(const base::Row& row) {
  json preset = row.to_json();
  // Parsing without exceptions turns null, empty or broken text into a discarded value, which
  // fails is_object below.
  json settings = json::parse(row.text("settings").value_or(""), nullptr, false);
  preset["settings"] = settings.is_object() ? settings : json::object();
  preset["builtin"] = row.boolean("builtin").value_or(false);
  return preset;
}

base::SqlParam param(const json& preset, const char* key) {
  auto it = preset.find(key);
  if (it == preset.end() || it->is_null()) return nullptr;
  if (it->is_string()) return it->get<std::string>();
  // Integers are tested first because is_number is also true for them: bpm 120 binds as an
  // integer, 120.5 as a real.
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return it->get<double>();
  return base::dumps(*it);
}

}  // namespace

std::optional<json> get_music_preset(const std::string& id) {
  auto db = get_db();
  auto row = db.query_one("SELECT * FROM music_presets WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return preset_of(*row);
}

std::vector<json> list_music_presets() {
  auto db = get_db();
  std::vector<json> out;
  for (const auto& row : db.query("SELECT * FROM music_presets ORDER BY builtin DESC, name ASC"))
    out.push_back(preset_of(row));
  return out;
}

json save_music_preset(const json& preset) {
  // A missing or non-text id throws here, before a connection is opened.
  const std::string id = preset.at("id").get<std::string>();
  auto db = get_db();
  base::with_tx(db, base::TxMode::deferred, [&](base::Connection& c) {
    // An absent member binds null, so saving over an existing id does not keep that member's old
    // value.
    c.execute(
        "INSERT OR REPLACE INTO music_presets (id, name, genre, mood, bpm, energy, prompt, avoid, settings, builtin, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
        {id, param(preset, "name"), param(preset, "genre"), param(preset, "mood"), param(preset, "bpm"),
         param(preset, "energy"), param(preset, "prompt"), param(preset, "avoid"), param(preset, "settings"),
         param(preset, "created_at"), param(preset, "updated_at")});
  });
  return *get_music_preset(id);
}

}  // namespace server::music_presets_store
