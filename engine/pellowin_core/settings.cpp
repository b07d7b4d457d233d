/*
 * Keeps the settings as one JSON document addressed by dotted keys such as "tts.speed".
 * load_settings lays the stored row over DEFAULT_SETTINGS, set_setting and reset_setting change
 * the document in memory, and save_settings writes it back, so a change lasts only after a save.
 * The defaults also decide the type a typed text is converted to. settings_doctor reports bad
 * values as messages instead of throwing, and the browse root functions decide which folders path
 * settings may point into. The music functions turn the "music" group into numbers for a time
 * estimate.
 */
#include "pellowin_core/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "pellowin_core/paths.h"
#include "tessarine_shared/frozen_entry.h"

namespace pellowin_core {
namespace {

namespace fs = std::filesystem;
using SettingsJson = nlohmann::ordered_json;

// Empty parts are kept ("a..b" gives "a", "", "b") and empty text gives one empty part, so the
// result is never empty and back() is valid.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    // At the last part `at` is npos and the length wraps to a huge number, which substr cuts to
    // the end of the text.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The separator depends on the position, not on the text so far, so empty parts keep theirs.
std::string settings_join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

template <size_t N>
bool settings_listed(const std::array<const char*, N>& keys, const std::string& key) {
  // Comparing with a std::string compares the characters, not the pointers.
  return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
}

// The value at a dotted key, or nullptr when a part is missing or a value on
// the way is not a group.
const SettingsJson* find(const SettingsJson& document, const std::string& key) {
  const SettingsJson* at = &document;
  for (const auto& part : split(key, '.')) {
    // "device.x" ends here, because "device" holds text and not a group.
    if (!at->is_object()) return nullptr;
    auto it = at->find(part);
    if (it == at->end()) return nullptr;
    // Points into the document itself, so the result is valid only until that document changes or
    // goes away.
    at = &*it;
  }
  return at;
}

// Any other word, a misspelt one included, counts as false.
bool truthy_word(const std::string& text) {
  std::string t = base::ascii_lower(base::trim(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// A decimal number as Python's float() reads it (no hexadecimal), the
// names of infinity and NaN included; nullopt for anything else.
std::optional<double> parse_float(const std::string& raw) {
  std::string t = base::trim(raw);
  // The form is checked by hand, because strtod alone would also take hexadecimal and stop quietly
  // at trailing text.
  std::string body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body = body.substr(1);
  std::string lower = base::ascii_lower(body);
  bool named = lower == "inf" || lower == "infinity" || lower == "nan";
  if (!named) {
    size_t i = 0, digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "-" fail.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
      // An exponent needs digits: "1e" is refused, "1e-3" is read.
      if (exp_digits == 0) return std::nullopt;
    }
    // Leftover text refuses the whole value: "0x10" stops at the x and "1.5s" at the s.
    if (i != body.size()) return std::nullopt;
  }
  return std::strtod(t.c_str(), nullptr);  // overflow gives an infinity, as in Python
}

std::optional<int64_t> parse_int(const std::string& raw) {
  std::string t = base::trim(raw);
  std::string digits = t;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits = digits.substr(1);
  if (!base::is_digits(digits)) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  // A number outside 64 bits is refused instead of being clamped to the nearest limit.
  if (errno == ERANGE) return std::nullopt;
  return v;
}

// `text` as the type of `reference` (nullptr: no default and nothing stored).
SettingsJson coerce(const std::string& key, const std::string& text, const SettingsJson* reference) {
  if (reference == nullptr || reference->is_null()) {
    // With no type to follow, the text is tried as JSON: 5 becomes a number, true a boolean, and
    // hello, which isn't JSON, stays text. The last argument turns parse errors into a discarded
    // value instead of an exception.
    SettingsJson parsed = SettingsJson::parse(text, nullptr, false);
    return parsed.is_discarded() ? SettingsJson(text) : parsed;
  }
  if (reference->is_boolean()) {
    std::string t = base::ascii_lower(base::trim(text));
    if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
    if (t == "0" || t == "no" || t == "off" || t == "false") return false;
    throw SettingValueError("Expected boolean value, got: " + text);
  }
  // The kind of the reference counts, not its size: tts.nfe_steps (32) takes "40" but refuses
  // "40.5", while tts.speed (1.1) turns "2" into 2.0.
  if (reference->is_number_integer()) {
    auto v = parse_int(text);
    if (!v) throw SettingValueError("invalid literal for int() with base 10: '" + text + "'");
    return *v;
  }
  if (reference->is_number_float()) {
    auto v = parse_float(text);
    if (!v) throw SettingValueError("could not convert string to float: '" + text + "'");
    // A NaN or an infinity would save as text no JSON reader accepts.
    if (!std::isfinite(*v)) throw SettingValueError("Expected a finite number, got: " + text);
    return *v;
  }
  // find returns the address of the node, so equal pointers mean the reference is the default
  // group itself. Replacing it with text would cut off the keys below it.
  if (reference->is_object() && find(DEFAULT_SETTINGS(), key) == reference)
    throw SettingValueError("'" + key + "' is a settings group");
  // Text is stored as typed, without trimming.
  return text;
}

// The group that holds the leaf of `parts`, walking `document`; missing
// groups are made when `create`, else nullptr. Throws SettingKeyError for a
// value on the way that is not a group.
SettingsJson* parent_group(SettingsJson& document, const std::vector<std::string>& parts, const std::string& key, bool create) {
  SettingsJson* at = &document;
  // Stops before the last part, the leaf, which may be absent. A key without dots skips the loop
  // and yields the document itself.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!at->is_object()) throw SettingKeyError(key);
    auto it = at->find(parts[i]);
    if (it == at->end()) {
      if (!create) throw SettingKeyError(key);
      at = &((*at)[parts[i]] = SettingsJson::object());
    } else {
      at = &*it;
    }
  }
  // The loop tests a group before stepping into it, so the last one reached is tested here;
  // "device.x" fails at this point.
  if (!at->is_object()) throw SettingKeyError(key);
  return at;
}

// Groups merge key by key, anything else replaces. A stored {"tts": {"speed": 1.3}} changes the
// speed and keeps nfe_steps at 32; stored keys without a default are added, and a stored null
// overrides its default.
void merge_into(SettingsJson& base, const SettingsJson& stored) {
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    auto existing = base.find(it.key());
    if (existing != base.end() && existing->is_object() && it->is_object())
      merge_into(*existing, *it);
    else
      base[it.key()] = *it;
  }
}

// Python's float() of a stored value: numbers and booleans convert, text
// when it reads as a number; nullopt for anything else.
std::optional<double> as_number(const SettingsJson& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  // May yield an infinity or NaN, so callers test the range themselves.
  if (value.is_string()) return parse_float(value.get<std::string>());
  return std::nullopt;
}

// Checks of the doctor: a value of the wrong type fails the rule.
class Checks {
 public:
  // Keeps a reference, so the document must outlive this object.
  explicit Checks(const SettingsJson& document) : document_(document) {}

  // The value at `key`, the default when absent; nullptr when a value on the
  // way is not a group.
  const SettingsJson* value(const std::string& key) const {
    const SettingsJson* at = &document_;
    for (const auto& part : split(key, '.')) {
      if (!at->is_object()) return nullptr;
      auto it = at->find(part);
      // Absence at any level falls back to the default of the full key, so a partial document
      // isn't reported for what it leaves out.
      if (it == at->end()) return find(DEFAULT_SETTINGS(), key);
      at = &*it;
    }
    return at;
  }
  // Stricter than as_number: the text "8" and booleans give nullopt, which fails the rule.
  std::optional<double> number(const std::string& key) const {
    const SettingsJson* v = value(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
  }
  void require(bool ok, const std::string& message) {
    if (!ok) messages.push_back(message);
  }
  void at_least(const std::string& key, double low, const std::string& message) {
    auto v = number(key);
    // A missing or wrongly typed number gets the same message as one out of range. The bound
    // itself passes here, but not in `greater`.
    require(v && *v >= low, message);
  }
  void greater(const std::string& key, double low, const std::string& message) {
    auto v = number(key);
    require(v && *v > low, message);
  }
  void between(const std::string& key, double low, double high, const std::string& message) {
    auto v = number(key);
    require(v && *v >= low && *v <= high, message);
  }
  void one_of(const std::string& key, std::initializer_list<const char*> allowed, const std::string& message) {
    const SettingsJson* v = value(key);
    // The type is tested first because get<std::string> throws on other types. Case matters:
    // "CUDA" fails.
    bool ok = v && v->is_string() &&
              std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return v->get<std::string>() == a; });
    require(ok, message);
  }

  std::vector<std::string> messages;

 private:
  const SettingsJson& document_;
};

void check_paths(const SettingsJson& document, const fs::path& projects_dir, std::vector<std::string>& messages) {
  const bool confined = is_confined(document);
  const auto roots = browse_roots(document, projects_dir);
  std::vector<std::string> keys(PATH_SETTINGS.begin(), PATH_SETTINGS.end());
  // Sorting makes the order of messages independent of the order in PATH_SETTINGS.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    const SettingsJson* v = find(document, key);
    // Absent, null and empty all mean the path isn't set, which is no problem to report.
    if (v == nullptr || v->is_null() || (v->is_string() && v->get<std::string>().empty())) continue;
    if (!v->is_string()) {
      messages.push_back(key + " must be a filesystem path string.");
      continue;
    }
    const std::string text = v->get<std::string>();
    if (settings_listed(MULTI_PATH_SETTINGS, key)) {
      // List entries are tested for being absolute but not against the roots.
      for (const auto& part : split(text, PATH_LIST_SEPARATOR))
        if (!part.empty() && !fs::path(part).is_absolute())
          messages.push_back(key + " entries must be absolute paths: " + part);
      continue;
    }
    // A relative path gets this one message; the root test applies to absolute paths.
    if (!fs::path(text).is_absolute()) {
      messages.push_back(key + " must be an absolute path.");
    } else if (confined && !is_within_roots(text, roots)) {
      messages.push_back(key + " must be inside an allowed asset folder (" + settings_join(roots, ", ") +
                         "). Add its folder to assets.browse_roots first.");
    }
  }
}

}  // namespace

const nlohmann::ordered_json& DEFAULT_SETTINGS() {
  // Built once, on the first call, and kept for the life of the program, so pointers that find
  // returns into it stay valid.
  static const SettingsJson defaults = [] {
    // The way a number is written fixes its type for coerce: a default of 1.0 lets users enter
    // 1.5, whereas 1 would make the setting an integer and refuse it.
    SettingsJson d;
    d["device"] = "cuda";
    // A braced list whose elements are all pairs starting with a string becomes a JSON object,
    // which is why a group with one key still needs the double braces.
    d["tts"] = {{"speed", 1.1}, {"nfe_steps", 32}};
    d["musetalk"] = {{"batch_size", 8},
                     {"bbox_shift", 0},
                     {"parsing_mode", "jaw"},
                     {"extra_margin", 12},
                     {"cheek_width", 90},
                     {"mask_blur", 0.15},
                     {"mask_expand", 1.6},
                     {"mask_upper_ratio", 0.52},
                     {"audio_padding_left", 2},
                     {"audio_padding_right", 1},
                     {"trim_audio_silence", true},
                     {"max_scenes_per_batch", 2}};
    d["enhance"] = {{"enabled", false}, {"strength", 0.5}, {"batch_size", 4}};
    d["photo"] = {{"still", false}, {"preprocess", "full"}, {"size", 256}, {"expression_scale", 1.0}, {"pose_style", 0}};
    d["training"] = {{"voice_batch_size", 3200}, {"face_num_workers", 1}, {"ckpt_keep", 5}};
    d["backup"] = {{"export_dir", ""}};
    d["render_cache"]["rollout"] = {{"assembly_effects", true},
                                    {"generation", true},
                                    {"long_form_span", false},
                                    {"finalization", false},
                                    {"detailed_ui", true}};
    d["media"] = {{"music_dir", ""}};
    d["assets"] = {{"intro_video", ""}, {"browse_roots", ""}};
    d["music"] = {{"default_take_seconds", 18.0},
                  {"seconds_per_audio_second", 14.0},
                  {"model_load_seconds", 120.0},
                  {"continuation_threshold_seconds", 25.0},
                  {"continuation_seconds_per_audio_second", 17.0},
                  {"timeout_headroom", 1.8}};
    d["render"] = {{"output_root", ""}};
    return d;
  }();
  return defaults;
}

bool is_path_setting(const std::string& key) { return settings_listed(PATH_SETTINGS, key); }

nlohmann::ordered_json load_settings(base::Connection& db) {
  SettingsJson merged = DEFAULT_SETTINGS();
  auto row = db.query_one("SELECT data FROM settings WHERE id = 1");
  if (!row) return merged;
  SettingsJson stored = SettingsJson::parse(row->text("data").value_or(""), nullptr, false);
  // Missing, unreadable or non-object data gives the plain defaults instead of an error.
  if (stored.is_discarded() || !stored.is_object()) return merged;
  merge_into(merged, stored);
  return merged;
}

void save_settings(base::Connection& db, const nlohmann::ordered_json& document) {
  base::DumpOptions sorted;
  // Sorted keys make the stored text independent of the order in which settings were added.
  sorted.sort_keys = true;
  // Row 1 is replaced as a whole. A document from load_settings carries the defaults too, so once
  // it is saved, later changes to DEFAULT_SETTINGS no longer show for those keys.
  db.execute("INSERT OR REPLACE INTO settings (id, data) VALUES (1, ?)", {base::dumps(document, sorted)});
}

// Looks in the given document only, without falling back to the defaults, and returns a reference
// into it that must not outlive it.
const nlohmann::ordered_json& get_setting(const nlohmann::ordered_json& document, const std::string& key) {
  const SettingsJson* v = find(document, key);
  if (v == nullptr) throw SettingKeyError(key);
  return *v;
}

nlohmann::ordered_json set_setting(nlohmann::ordered_json& document, const std::string& key,
                                   const std::string& text) {
  const auto parts = split(key, '.');
  SettingsJson working = document;  // a refused value leaves no empty groups behind
  // Points into `working`, as does a stored reference below, so both are used up before the move
  // at the end.
  SettingsJson* parent = parent_group(working, parts, key, true);
  const std::string& leaf = parts.back();

  SettingsJson value;
  if (is_path_setting(key)) {
    // Path settings skip coerce: whatever is typed becomes a cleaned path string, and an empty
    // text unsets the path.
    value = normalize_path_setting(key, text);
  } else {
    const SettingsJson* reference = find(DEFAULT_SETTINGS(), key);
    if (reference == nullptr || reference->is_null()) {
      // A key with no default follows the type of the value already stored, so a stored number
      // isn't replaced by a word.
      auto it = parent->find(leaf);
      if (it != parent->end()) reference = &*it;
    }
    value = coerce(key, text, reference);
  }
  (*parent)[leaf] = value;
  document = std::move(working);
  return value;
}

nlohmann::ordered_json reset_setting(nlohmann::ordered_json& document, const std::string& key) {
  // A key without a default can't be reset and throws. A group name works: "tts" puts back the
  // whole group and drops extra keys in it.
  const SettingsJson* fallback = find(DEFAULT_SETTINGS(), key);
  if (fallback == nullptr) throw SettingKeyError(key);
  const auto parts = split(key, '.');
  // Groups are not created here, so a document that lacks the group throws SettingKeyError.
  SettingsJson* parent = parent_group(document, parts, key, false);
  (*parent)[parts.back()] = *fallback;
  return *fallback;
}

// Runs through all the rules without stopping at the first failure; an empty result means none
// failed.
std::vector<std::string> settings_doctor(const nlohmann::ordered_json& document, const fs::path& projects_dir) {
  Checks c(document);
  c.one_of("device", {"cpu", "cuda"}, "device should be cuda or cpu.");
  c.greater("tts.speed", 0, "tts.speed must be greater than 0.");
  c.at_least("tts.nfe_steps", 1, "tts.nfe_steps must be at least 1.");
  for (const char* name : {"default_take_seconds", "seconds_per_audio_second", "continuation_seconds_per_audio_second",
                           "model_load_seconds", "timeout_headroom"}) {
    const std::string key = std::string("music.") + name;
    const SettingsJson* v = c.value(key);
    // Reads values as music_settings does, so the text "18" passes. The test !(x > 0) also reports
    // NaN, which x <= 0 would let through.
    auto number = v ? as_number(*v) : std::nullopt;
    if (!number)
      c.messages.push_back(key + " must be a number.");
    else if (!(*number > 0))
      c.messages.push_back(key + " must be greater than 0.");
  }
  c.at_least("musetalk.batch_size", 1, "musetalk.batch_size must be at least 1.");
  c.at_least("musetalk.max_scenes_per_batch", 1, "musetalk.max_scenes_per_batch must be at least 1.");
  c.one_of("musetalk.parsing_mode", {"jaw", "raw", "neck"}, "musetalk.parsing_mode must be jaw, neck, or raw.");
  c.at_least("musetalk.extra_margin", 0, "musetalk.extra_margin must be zero or greater.");
  c.at_least("musetalk.cheek_width", 0, "musetalk.cheek_width must be zero or greater.");
  c.at_least("musetalk.mask_blur", 0, "musetalk.mask_blur must be zero or greater.");
  // Strict: exactly 1.0 is reported.
  c.greater("musetalk.mask_expand", 1.0, "musetalk.mask_expand should be greater than 1.0.");
  c.between("musetalk.mask_upper_ratio", 0.0, 1.0, "musetalk.mask_upper_ratio must be between 0.0 and 1.0.");
  c.at_least("musetalk.audio_padding_left", 0, "musetalk.audio_padding_left must be zero or greater.");
  c.at_least("musetalk.audio_padding_right", 0, "musetalk.audio_padding_right must be zero or greater.");
  c.between("enhance.strength", 0.0, 1.0, "enhance.strength must be between 0.0 and 1.0.");
  c.one_of("photo.preprocess", {"crop", "full", "resize", "extcrop", "extfull"},
           "photo.preprocess must be one of: crop, resize, full, extcrop, extfull.");
  auto size = c.number("photo.size");
  // Compared as doubles, so 256.0 passes like 256.
  c.require(size && (*size == 256 || *size == 512), "photo.size must be 256 or 512.");
  c.between("photo.expression_scale", 0.0, 3.0, "photo.expression_scale must be between 0.0 and 3.0.");
  c.between("photo.pose_style", 0, 45, "photo.pose_style must be between 0 and 45.");
  c.at_least("training.face_num_workers", 0, "training.face_num_workers must be zero or greater.");
  c.at_least("training.ckpt_keep", 1, "training.ckpt_keep must be at least 1.");
  check_paths(document, projects_dir, c.messages);
  return c.messages;
}

PathSettingStatus path_setting_status(const nlohmann::ordered_json& document, const std::string& key) {
  PathSettingStatus status;
  status.key = key;
  const SettingsJson* v = find(document, key);
  // An unset path returns early with just the key filled in; the remaining fields keep their
  // initial values.
  if (v == nullptr || !v->is_string() || v->get<std::string>().empty()) return status;
  status.value = v->get<std::string>();
  status.set = true;
  std::error_code ec;
  status.exists = fs::exists(status.value, ec);
  // An error in the first lookup skips this one, and an error here leaves is_file false, so
  // nothing throws for an unreadable folder.
  status.is_file = !ec && fs::is_regular_file(status.value, ec);
  if (ec) status.is_file = false;
  status.expects_file = settings_listed(FILE_PATH_SETTINGS, key);
  return status;
}

std::string normalize_path(const std::string& text) {
  std::string t = base::trim(text);
  // Strips one matching pair of quotes, as left by a pasted path, and trims again inside. A lone
  // quote stays part of the name.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.front() == t.back())
    t = base::trim(t.substr(1, t.size() - 2));
  // Empty stays empty rather than becoming ".", because empty means not set.
  if (t.empty()) return "";
  const std::string expanded = base::env::expand_user(t).string();
  const bool absolute = !expanded.empty() && expanded.front() == '/';
  std::vector<std::string> kept;
  // Drops empty and "." parts: "/data//clips/./a/" becomes "/data/clips/a". A ".." is kept, since
  // removing it by text could change the target when a folder is a symbolic link.
  for (const auto& part : split(expanded, '/'))
    if (!part.empty() && part != ".") kept.push_back(part);
  // With no parts left this gives "/", the root folder; the relative case gives ".".
  if (absolute) return "/" + settings_join(kept, "/");
  return kept.empty() ? "." : settings_join(kept, "/");
}

std::string normalize_path_setting(const std::string& key, const std::string& text) {
  if (!settings_listed(MULTI_PATH_SETTINGS, key)) return normalize_path(text);
  std::vector<std::string> kept;
  // Entries are cleaned one by one and empty ones dropped, so stray separators vanish and a list
  // of blanks becomes empty text.
  for (const auto& part : split(text, PATH_LIST_SEPARATOR)) {
    std::string normal = normalize_path(part);
    if (!normal.empty()) kept.push_back(normal);
  }
  return settings_join(kept, std::string(1, PATH_LIST_SEPARATOR));
}

std::vector<std::string> default_browse_roots(const fs::path& projects_dir) {
  std::vector<std::string> roots;
  for (const fs::path& root : {APP_DATA_DIR(), projects_dir, base::env::expand_user("~")}) {
    std::string text = root.string();
    // Equal folders are listed once, at their first place, for example when the projects folder is
    // the data folder. The comparison is by text.
    if (std::find(roots.begin(), roots.end(), text) == roots.end()) roots.push_back(text);
  }
  return roots;
}

std::vector<std::string> configured_browse_roots(const nlohmann::ordered_json& document) {
  std::vector<std::string> roots;
  const SettingsJson* v = find(document, "assets.browse_roots");
  if (v == nullptr || !v->is_string()) return roots;
  for (const auto& part : split(v->get<std::string>(), PATH_LIST_SEPARATOR))
    if (!base::trim(part).empty()) roots.push_back(part);
  return roots;
}

std::vector<std::string> browse_roots(const nlohmann::ordered_json& document, const fs::path& projects_dir) {
  auto configured = configured_browse_roots(document);
  // Configured roots replace the default ones; they are not added to them.
  return configured.empty() ? default_browse_roots(projects_dir) : configured;
}

bool is_locally_bound() {
  // The hosted switch wins over the address: a hosted instance counts as not local even when it
  // listens on localhost.
  if (truthy_word(base::env::get("QUORVANE_HOSTED").value_or(""))) return false;
  const std::string host = base::trim(tessarine_shared::serving_host());
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

bool is_confined(const nlohmann::ordered_json& document) {
  return !configured_browse_roots(document).empty() || !is_locally_bound();
}

bool is_within_roots(const std::string& candidate, const std::vector<std::string>& roots) {
  const fs::path target = base::env::expand_user(candidate);
  // The home shorthand is expanded on both sides, so "~/clips" matches a root written in full. An
  // empty list of roots contains nothing.
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return base::is_within(base::env::expand_user(root), target); });
}

MusicSettings music_settings(const nlohmann::ordered_json& document) {
  MusicSettings music;
  const SettingsJson* group = find(document, "music");
  if (group == nullptr || !group->is_object()) return music;
  // Copies a usable number into the field and otherwise leaves the field's initial value: the text
  // "20" gives 20.0, while -3, "nan" or a list changes nothing.
  auto take = [&](const char* name, double& field) {
    auto it = group->find(name);
    if (it == group->end()) return;
    auto v = as_number(*it);
    if (v && std::isfinite(*v) && *v > 0) field = *v;
  };
  take("default_take_seconds", music.default_take_seconds);
  take("seconds_per_audio_second", music.seconds_per_audio_second);
  take("model_load_seconds", music.model_load_seconds);
  take("continuation_threshold_seconds", music.continuation_threshold_seconds);
  take("continuation_seconds_per_audio_second", music.continuation_seconds_per_audio_second);
  take("timeout_headroom", music.timeout_headroom);
  return music;
}

MusicSettings music_settings(const std::function<base::Connection()>& open) {
  // Failure to open or read the database gives the built-in values, so callers get an answer
  // without handling errors.
  try {
    auto db = open();
    return music_settings(load_settings(db));
  } catch (...) {
    return MusicSettings{};
  }
}

// With the values in DEFAULT_SETTINGS, 30 seconds of audio take 120 + 14 * 30 = 540 seconds, or
// 120 + 17 * 30 = 630 as a continuation. A negative length counts as zero and leaves the load
// time. The caller decides on `continuation` and applies timeout_headroom itself; neither the
// threshold nor the headroom is used here.
double estimate_music_seconds(const MusicSettings& music, double audio_seconds, bool continuation) {
  double rate = continuation ? music.continuation_seconds_per_audio_second : music.seconds_per_audio_second;
  return music.model_load_seconds + rate * std::max(0.0, audio_seconds);
}

}  // namespace pellowin_core
