#pragma once
// Music presets (`music_presets`): named generation settings, built-in or
// saved by the user. Every call opens its own connection on the engine
// database (get_db). A preset reads as its row with "settings" parsed
// (anything but an object reads as {}) and "builtin" as a boolean.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace server::music_presets_store {

// The preset with that id, or nullopt.
std::optional<nlohmann::json> get_music_preset(const std::string& id);

// Every preset, built-in ones first, then by name.
std::vector<nlohmann::json> list_music_presets();

// Inserts or replaces the user preset `preset["id"]` (builtin 0) from the
// members name, genre, mood, bpm, energy, prompt, avoid, settings,
// created_at and updated_at; each binds as the SQL value its JSON holds
// (null, text, integer or real; anything else as its JSON text). Returns
// the preset as read back. Throws base::SqliteError when the row is refused.
nlohmann::json save_music_preset(const nlohmann::json& preset);

}  // namespace server::music_presets_store
