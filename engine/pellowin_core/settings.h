#pragma once
// The user's tuning settings: one JSON document with dotted keys
// ("tts.speed") in row 1 of the `settings` table. Every read goes to the
// database; every save rewrites the whole row. Documents keep their key order
// (the defaults' order, then other keys), so they are ordered_json.
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "base/sqlite.h"

namespace pellowin_core {

// A dotted key that cannot be walked (a missing part, or a value on the way
// that is not a group); what() is the key.
Q_ERROR(SettingKeyError, base::Error);
// A text that does not convert to the key's type; what() is the reason.
Q_ERROR(SettingValueError, base::Error);

// Every known key with its default, in display order. Integer defaults are
// JSON integers (32), number defaults floats (1.0).
const nlohmann::ordered_json& DEFAULT_SETTINGS();

// Keys whose values are file-system paths: normalised on the way in, never
// required to exist.
inline constexpr std::array<const char*, 5> PATH_SETTINGS = {
    "media.music_dir", "backup.export_dir", "render.output_root", "assets.intro_video", "assets.browse_roots"};
// The path names a file.
inline constexpr std::array<const char*, 1> FILE_PATH_SETTINGS = {"assets.intro_video"};
// Several paths joined by PATH_LIST_SEPARATOR.
inline constexpr std::array<const char*, 1> MULTI_PATH_SETTINGS = {"assets.browse_roots"};
inline constexpr char PATH_LIST_SEPARATOR = ':';

bool is_path_setting(const std::string& key);

// The stored document merged deeply over the defaults: default keys in
// default order, then other stored keys. The defaults alone when row 1 is
// missing or is not a JSON object. Throws base::SqliteError.
nlohmann::ordered_json load_settings(base::Connection& db);
// Inserts or replaces row 1 with `document` (sorted keys) in one statement,
// or inside the caller's open transaction. Throws base::SqliteError.
void save_settings(base::Connection& db, const nlohmann::ordered_json& document);

// The value at a dotted key. Throws SettingKeyError.
const nlohmann::ordered_json& get_setting(const nlohmann::ordered_json& document, const std::string& key);
// Sets a dotted key from text, coerced to the type of its default (or of the
// stored value when there is no default; JSON, else the text, when there is
// neither); path keys are normalised. Returns the stored value. Throws
// SettingKeyError or SettingValueError; `document` is then unchanged.
nlohmann::ordered_json set_setting(nlohmann::ordered_json& document, const std::string& key,
                                   const std::string& text);
// Puts a key back to its default and returns it. Throws SettingKeyError when
// the defaults lack the key or the document lacks a group on the way.
nlohmann::ordered_json reset_setting(nlohmann::ordered_json& document, const std::string& key);

// The validation messages of `document` in rule order; empty when valid.
// Never throws on a wrongly typed value: that rule fails. `projects_dir` is
// one of the default browse roots.
std::vector<std::string> settings_doctor(const nlohmann::ordered_json& document,
                                         const std::filesystem::path& projects_dir);

struct PathSettingStatus {
  std::string key;
  std::string value;
  bool set = false;
  bool exists = false;
  bool is_file = false;
  bool expects_file = false;
};
// What the file system says of one path key's value (never blocks saving).
PathSettingStatus path_setting_status(const nlohmann::ordered_json& document, const std::string& key);

// Trimmed, one pair of surrounding quotes dropped, "~" expanded, separators
// and "." segments tidied; ".." stays and nothing is resolved. "" stays "".
std::string normalize_path(const std::string& text);
// normalize_path, or for a multi-path key each part of the list (empty parts
// dropped).
std::string normalize_path_setting(const std::string& key, const std::string& text);

// The core data folder, the projects folder and the home folder, repeats dropped.
std::vector<std::string> default_browse_roots(const std::filesystem::path& projects_dir);
// The non-blank parts of assets.browse_roots; none when unset.
std::vector<std::string> configured_browse_roots(const nlohmann::ordered_json& document);
// The configured roots when there are any, else the defaults.
std::vector<std::string> browse_roots(const nlohmann::ordered_json& document,
                                      const std::filesystem::path& projects_dir);
// False when QUORVANE_HOSTED says the engine is exposed; else whether the
// server listens on "::1", "127.0.0.1" or "localhost".
bool is_locally_bound();
// Roots are configured, or the engine is not locally bound.
bool is_confined(const nlohmann::ordered_json& document);
// Whether `candidate` ("~" expanded, links and ".." resolved even where it
// does not exist) is one of `roots` or lies below one. A root that cannot be
// resolved is skipped; a candidate that cannot be resolved is outside.
bool is_within_roots(const std::string& candidate, const std::vector<std::string>& roots);

// The six music tunables; every value is a number greater than 0.
struct MusicSettings {
  double default_take_seconds = 18.0;
  double seconds_per_audio_second = 14.0;
  double model_load_seconds = 120.0;
  double continuation_threshold_seconds = 25.0;
  double continuation_seconds_per_audio_second = 17.0;
  double timeout_headroom = 1.8;
};
// The tunables of a document, a bad or missing value replaced by its default.
MusicSettings music_settings(const nlohmann::ordered_json& document);
// The tunables of the stored document (`open` gives a connection); any
// failure to read gives the defaults. Never throws.
MusicSettings music_settings(const std::function<base::Connection()>& open);
// Seconds a generation of `audio_seconds` is expected to take: model load
// plus the per-second rate (the continuation rate when `continuation`).
double estimate_music_seconds(const MusicSettings& music, double audio_seconds, bool continuation);

}  // namespace pellowin_core
