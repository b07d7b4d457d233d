/*
 * Keeps music tracks as database rows and their audio as files, and converts between the two
 * shapes a track has: SQL row and JSON record. One column table drives decoding on read, default
 * filling and binding on write, and the text listing. Changes build a complete record and write
 * the whole row, with read-modify-write operations holding one transaction around both halves. A
 * new render first archives the current audio as a version, then replaces the file, then stores
 * the row. Pruned files are removed after a search for other records that name them.
 */
#include "server/music_store.h"

#include <cstdio>
#include <ctime>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/time_text.h"
#include "server/db.h"
#include "server/media.h"
#include "server/models/music_track.h"
#include "server/projects.h"
#include "server/music/music_errors.h"
#include "server/store_errors.h"

namespace server::music {

using nlohmann::json;

namespace {

enum class Kind { text, integer, real, list, object, flag };

// `kind` picks both the decoding on read and the binding on write. A new database column needs an
// entry in columns(), or write_on leaves it out of the INSERT, and one in write_default when null
// is not acceptable.
struct Column {
  const char* name;
  Kind kind;
  bool not_null;  // a null in the record takes the write default
};

// The 39 columns in table order.
const std::vector<Column>& columns() {
  static const std::vector<Column> cols = {
      {"id", Kind::text, true},
      {"name", Kind::text, true},
      {"scope", Kind::text, true},
      {"asset_type", Kind::text, true},
      {"project_id", Kind::text, false},
      {"source_track_id", Kind::text, false},
      {"source_composition_id", Kind::text, false},
      {"source_version_id", Kind::text, false},
      {"genre", Kind::text, false},
      {"mood", Kind::text, false},
      {"bpm", Kind::integer, false},
      {"duration", Kind::real, false},
      {"model", Kind::text, false},
      {"guidance_scale", Kind::real, false},
      {"prompt", Kind::text, false},
      {"avoid", Kind::text, false},
      {"status", Kind::text, true},
      {"mastering_status", Kind::text, true},
      {"seed", Kind::integer, false},
      {"lock_seed", Kind::flag, true},
      {"file_path", Kind::text, false},
      {"draft_file_path", Kind::text, false},
      {"mastered_file_path", Kind::text, false},
      {"error", Kind::text, false},
      {"versions", Kind::list, true},
      {"stems", Kind::list, true},
      {"instrument_tracks", Kind::list, true},
      {"warp_markers", Kind::list, true},
      {"arrangement", Kind::object, true},
      {"mastering_settings", Kind::object, true},
      {"analysis_status", Kind::text, true},
      {"quality_report", Kind::object, true},
      {"key", Kind::text, false},
      {"key_mode", Kind::text, false},
      {"reference_analysis", Kind::object, true},
      {"preset_name", Kind::text, false},
      {"rating", Kind::integer, false},
      {"created_at", Kind::text, false},
      {"updated_at", Kind::text, false},
  };
  return cols;
}

// What _write fills in for an absent field.
json write_default(const std::string& name) {
  // Names without an entry give null. That includes id, so a record without one is refused in
  // write_on.
  static const json defaults = {
      {"name", "Untitled Track"}, {"scope", "library"},   {"asset_type", "track"},
      {"genre", ""},              {"mood", ""},           {"bpm", 120},
      {"duration", 18.0},         {"model", models::DEFAULT_MUSICGEN_MODEL},
      {"guidance_scale", 3.0},    {"prompt", ""},         {"status", "idle"},
      {"mastering_status", "idle"}, {"lock_seed", false}, {"versions", json::array()},
      {"stems", json::array()},   {"instrument_tracks", json::array()}, {"warp_markers", json::array()},
      {"arrangement", json::object()}, {"mastering_settings", json::object()}, {"analysis_status", "idle"},
      {"quality_report", json::object()}, {"reference_analysis", json::object()},
  };
  auto it = defaults.find(name);
  return it == defaults.end() ? json(nullptr) : *it;
}

// Gives the empty list or object for null, empty, malformed or wrong-kind text, so a bad column
// does not make the whole record unreadable: "{}" in the stems column reads as [].
json json_load(const std::optional<std::string>& text, Kind kind) {
  json fallback = kind == Kind::list ? json::array() : json::object();
  if (!text || text->empty()) return fallback;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded() || (kind == Kind::list ? !value.is_array() : !value.is_object())) return fallback;
  return value;
}

json sql_value_to_json(const base::SqlValue& v) {
  if (std::holds_alternative<int64_t>(v)) return std::get<int64_t>(v);
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  return nullptr;
}

base::SqlParam to_param(const Column& col, const json& v) {
  switch (col.kind) {
    case Kind::list:
    case Kind::object:
      return base::dumps((col.kind == Kind::list ? v.is_array() : v.is_object())
                             ? v
                             : (col.kind == Kind::list ? json::array() : json::object()));
    case Kind::flag:
      return v.is_boolean() ? v.get<bool>() : (v.is_number() ? v.get<double>() != 0 : false);
    default:
      break;
  }
  if (v.is_null()) return nullptr;
  if (v.is_boolean()) return v.get<bool>();
  // Integers must be tested before is_number, which is true for them too; otherwise a seed would
  // go through double and lose digits above 2^53.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  return base::dumps(v);
}

// Walks nested objects and arrays and keeps non-empty texts whose nearest key ends in "path".
// Array items inherit the array's key, so {"takes":[{"file_path":"/m/a.wav"}]} yields /m/a.wav,
// while a bare text inside "takes" is ignored.
void collect_paths(const json& value, const std::string& key, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) collect_paths(it.value(), it.key(), out);
  } else if (value.is_array()) {
    for (const auto& item : value) collect_paths(item, key, out);
  } else if (value.is_string() && key.size() >= 4 && key.compare(key.size() - 4, 4, "path") == 0) {
    if (!value.get_ref<const std::string&>().empty()) out.push_back(value.get<std::string>());
  }
}

json row_from(base::Connection& db, const std::string& track_id) {
  auto row = db.query_one("SELECT * FROM music_tracks WHERE id = ?", {track_id});
  if (!row) throw MusicError(MusicError::Kind::Missing, "Music track '" + track_id + "' not found");
  return _row_to_dict(*row);
}

// Completes the record, binds the columns in order and reads the row back on the same connection.
// The caller supplies the transaction, so a check made earlier in it still holds for this write.
json write_on(base::Connection& db, const json& record) {
  json stored = json::object();
  const std::string now = _now();
  for (const auto& col : columns()) {
    auto it = record.find(col.name);
    // Absent and null differ for nullable columns: a record without bpm gets 120, one with bpm
    // null keeps null. Only a not_null column turns null into its default.
    json v = it == record.end() ? write_default(col.name) : *it;
    if (v.is_null() && col.not_null) v = write_default(col.name);
    stored[col.name] = v;
  }
  stored["updated_at"] = now;
  if (stored["created_at"].is_null()) stored["created_at"] = now;
  if (!stored["id"].is_string() || stored["id"].get_ref<const std::string&>().empty())
    throw std::invalid_argument("a music track record needs an id");

  // REPLACE swaps the whole row, so a field left out of the record returns to its default instead
  // of keeping its stored value. Column names come from the fixed table; values are bound.
  std::string sql = "INSERT OR REPLACE INTO music_tracks (";
  std::string marks;
  base::SqlParams params;
  for (const auto& col : columns()) {
    if (!params.empty()) {
      sql += ", ";
      marks += ", ";
    }
    sql += col.name;
    marks += "?";
    params.push_back(to_param(col, stored[col.name]));
  }
  sql += ") VALUES (" + marks + ")";
  db.execute(sql, params);
  // Read back the way every reader sees it (a text bpm stays text, and so on).
  auto row = db.query_one("SELECT * FROM music_tracks WHERE id = ?", {stored["id"].get<std::string>()});
  return _row_to_dict(*row);
}

std::string short_hex() { return base::uuid4_hex().substr(0, 8); }

std::shared_ptr<spdlog::logger> logger() { return base::log::get("server.music"); }

}  // namespace

const fs::path& MUSIC_DIR() {
  static const fs::path dir = DB_PATH().parent_path() / "quorvane-music";
  return dir;
}

const fs::path& _ensure_dir() {
  fs::create_directories(MUSIC_DIR());
  return MUSIC_DIR();
}

std::string _now() { return base::utc_z(); }

std::string new_short_id() { return short_hex(); }

// Goes by the columns the row really has, not by the table: a column unknown to columns() still
// appears, as its plain SQL value.
json _row_to_dict(const base::Row& row) {
  json out = json::object();
  for (const auto& name : row.columns()) {
    const Column* col = nullptr;
    for (const auto& c : columns())
      if (name == c.name) col = &c;
    if (col && (col->kind == Kind::list || col->kind == Kind::object)) {
      out[name] = json_load(row.text(name), col->kind);
    } else if (col && col->kind == Kind::flag) {
      out[name] = row.boolean(name).value_or(false);
    } else {
      out[name] = sql_value_to_json(row.value(name));
    }
  }
  for (const auto& [key, fallback] : {std::pair{"scope", "library"}, {"asset_type", "track"},
                                      {"mastering_status", "idle"}})
    if (!out.contains(key) || out[key].is_null()) out[key] = fallback;
  if (out.value("draft_file_path", json(nullptr)).is_null() && out.value("file_path", json(nullptr)).is_string())
    out["draft_file_path"] = out["file_path"];
  return out;
}

// Inserts or overwrites without asking whether the row exists; callers that must not revive a
// deleted track use replace_track or update_track.
json _write(const json& record) {
  auto db = get_db();
  return base::with_tx(db, base::TxMode::deferred, [&](base::Connection& c) { return write_on(c, record); });
}

json _read(const std::string& track_id) {
  auto db = get_db();
  return row_from(db, track_id);
}

std::optional<json> delete_track_row(const std::string& track_id) {
  auto db = get_db();
  // Immediate mode takes the write lock before the SELECT, so no other connection can change the
  // row between reading and deleting it.
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) -> std::optional<json> {
    auto row = c.query_one("SELECT * FROM music_tracks WHERE id = ?", {track_id});
    if (!row) return std::nullopt;
    c.execute("DELETE FROM music_tracks WHERE id = ?", {track_id});
    return _row_to_dict(*row);
  });
}

std::optional<json> find_track(const std::string& track_id) {
  auto db = get_db();
  auto row = db.query_one("SELECT * FROM music_tracks WHERE id = ?", {track_id});
  if (!row) return std::nullopt;
  return _row_to_dict(*row);
}

namespace {
std::vector<base::Row> list_rows(const std::optional<std::string>& scope, const std::optional<std::string>& asset_type,
                                 const std::optional<std::string>& project_id) {
  // "1 = 1" lets each filter append its own " AND" without caring whether it is the first.
  std::string sql = "SELECT * FROM music_tracks WHERE 1 = 1";
  base::SqlParams params;
  for (const auto& [column, value] :
       {std::pair{"scope", &scope}, {"asset_type", &asset_type}, {"project_id", &project_id}}) {
    if (!*value || (*value)->empty()) continue;
    sql += std::string(" AND ") + column + " = ?";
    params.push_back(**value);
  }
  sql += " ORDER BY updated_at DESC";
  auto db = get_db();
  return db.query(sql, params);
}

// The JSON text of a stored JSON column as _row_to_dict reads it: the text
// itself when it is a document of the column's kind, else the empty fallback.
std::string json_column_text(const std::optional<std::string>& text, Kind kind) {
  const char* fallback = kind == Kind::list ? "[]" : "{}";
  if (!text) return fallback;
  // The first character that is not whitespace settles the kind, so the full syntax check runs
  // just for plausible text, and it builds no JSON tree. An object column holding "[1]" gives
  // "{}".
  const auto first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*text)[first] != (kind == Kind::list ? '[' : '{')) return fallback;
  return json::accept(*text) ? *text : fallback;
}
}  // namespace

std::vector<json> _list_tracks(const std::optional<std::string>& scope, const std::optional<std::string>& asset_type,
                               const std::optional<std::string>& project_id) {
  std::vector<json> out;
  for (const auto& row : list_rows(scope, asset_type, project_id)) out.push_back(_row_to_dict(row));
  return out;
}

// Must stay in step with _row_to_dict: the defaults for scope, asset_type and mastering_status and
// the draft path fallback are repeated here by hand. Members come out in columns() order.
std::string list_tracks_text(const std::optional<std::string>& scope, const std::optional<std::string>& asset_type,
                             const std::optional<std::string>& project_id,
                             const std::function<std::string(const std::string&)>& extra) {
  std::string out = "[";
  for (const auto& row : list_rows(scope, asset_type, project_id)) {
    if (out.size() > 1) out += ",";
    out += "{";
    for (const auto& col : columns()) {
      out += "\"";
      out += col.name;
      out += "\":";
      if (col.kind == Kind::list || col.kind == Kind::object) {
        out += json_column_text(row.text(col.name), col.kind);
      } else if (col.kind == Kind::flag) {
        out += row.boolean(col.name).value_or(false) ? "true" : "false";
      } else {
        json v = sql_value_to_json(row.value(col.name));
        const std::string name = col.name;
        if (v.is_null() && (name == "scope" || name == "asset_type" || name == "mastering_status"))
          v = name == "scope" ? "library" : name == "asset_type" ? "track" : "idle";
        if (v.is_null() && name == "draft_file_path") v = sql_value_to_json(row.value("file_path"));
        out += base::dumps(v);
      }
      out += ",";
    }
    // Each column above ended with a comma, so `extra` has to return at least one member for the
    // object to be valid JSON.
    out += extra(row.text("id").value_or(""));
    out += "}";
  }
  out += "]";
  return out;
}

json replace_track(const json& record) {
  const std::string track_id = record.value("id", "");
  auto db = get_db();
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    row_from(c, track_id);
    return write_on(c, record);
  });
}

json update_track(const std::string& track_id, const std::function<void(json&)>& apply) {
  auto db = get_db();
  return base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    json record = row_from(c, track_id);
    // `apply` runs with the write lock held, so slow work belongs before the call to update_track.
    // The id is set again afterwards, so a callback that changes it cannot redirect the write to
    // another row.
    apply(record);
    record["id"] = track_id;
    return write_on(c, record);
  });
}

fs::path _output_path(const std::string& track_id, const std::string& suffix) {
  return _ensure_dir() / (track_id + "-" + suffix + ".wav");
}

fs::path _stem_output_path(const std::string& track_id, const std::string& stem_id,
                           const std::optional<std::string>& take_id) {
  // Works byte by byte: "lead vocal (2)" becomes "lead_vocal_2_", and a multi-byte UTF-8 letter
  // collapses to one "_". An underscore already in the id ends a run, so "a _b" gives "a__b".
  std::string safe;
  bool in_run = false;
  for (char ch : stem_id) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
              ch == '.' || ch == '-';
    if (ok) {
      safe += ch;
      in_run = false;
    } else if (!in_run) {
      safe += '_';
      in_run = true;
    }
  }
  safe = safe.substr(0, 80);
  std::string name = track_id + "-stem-" + safe;
  if (take_id) name += "-" + *take_id;
  return _ensure_dir() / (name + ".wav");
}

std::optional<std::string> _active_audio_path(const json& record) {
  for (const char* field : {"mastered_file_path", "file_path", "draft_file_path"}) {
    auto it = record.find(field);
    if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

bool is_library_file(const std::string& path) {
  if (path.empty()) return false;
  fs::path p(path);
  if (!p.is_absolute()) return false;
  std::error_code ec;
  if (!fs::exists(MUSIC_DIR(), ec)) return false;
  // The second test shuts out the folder itself. A path that does not exist canonicalises to an
  // empty path and passes that test, so callers that need a real file check for one separately.
  return base::is_within(MUSIC_DIR(), p) && fs::canonical(p, ec) != fs::canonical(MUSIC_DIR(), ec);
}

std::optional<fs::path> library_file(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || !is_library_file(it->get<std::string>())) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(it->get<std::string>(), ec)) return std::nullopt;
  return fs::path(it->get<std::string>());
}

namespace {
bool is_existing_library_file(const std::string& path) {
  std::error_code ec;
  return is_library_file(path) && fs::is_regular_file(path, ec);
}
}  // namespace

void copy_audio(const fs::path& source, const fs::path& destination) {
  fs::create_directories(destination.parent_path());
  // The temporary file sits in the destination's own folder so the rename stays within one file
  // system and swaps the file in one step; the random suffix keeps parallel copies to one
  // destination apart.
  fs::path tmp = destination.parent_path() / ("." + destination.filename().string() + ".tmp-" + base::random_hex(16));
  try {
    fs::copy_file(source, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, destination);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

// Has to run before the current audio is overwritten: a track's draft keeps the same file name
// from render to render, so the version needs its own copy. With no usable audio, or when the copy
// fails, the record stays as it was and the caller carries on.
void _snapshot_version(json& record, const std::string& source) {
  auto active = _active_audio_path(record);
  if (!active || !is_existing_library_file(*active)) return;
  const std::string track_id = record.value("id", "");
  const std::string version_id = short_hex();
  fs::path snapshot;
  try {
    snapshot = _output_path(track_id, "v-" + version_id);
    copy_audio(*active, snapshot);
  } catch (const std::exception& e) {
    logger()->warn("snapshot of track {} failed: {}", track_id, e.what());
    return;
  }
  // The copy was made from the active audio, and _active_audio_path prefers the master; so when a
  // master is set, the snapshot is that master and fills the mastered slot too.
  const auto mastered = record.find("mastered_file_path");
  const bool had_master = mastered != record.end() && mastered->is_string() && !mastered->get<std::string>().empty();
  json version = {
      {"id", version_id},
      {"created_at", record.value("updated_at", json(nullptr)).is_string() ? record["updated_at"] : json(_now())},
      {"file_path", snapshot.string()},
      {"draft_file_path", snapshot.string()},
      {"mastered_file_path", had_master ? json(snapshot.string()) : json(nullptr)},
      {"prompt", record.value("prompt", json(nullptr)).is_string() ? record["prompt"] : json("")},
      {"seed", record.value("seed", json(nullptr))},
      {"model", record.value("model", json(nullptr)).is_string() ? record["model"] : json(models::DEFAULT_MUSICGEN_MODEL)},
      {"mastering_settings", record.value("mastering_settings", json::object())},
      {"source", source},
  };
  json versions = record.value("versions", json::array());
  if (!versions.is_array()) versions = json::array();
  versions.push_back(std::move(version));
  // With 51 versions, end() - 50 is the second entry, so the first alone is dropped; new versions
  // are appended, which keeps the oldest in front.
  if (versions.size() > MAX_VERSIONS) {
    json kept(versions.end() - MAX_VERSIONS, versions.end());
    std::vector<std::string> dropped;
    for (auto it = versions.begin(); it != versions.end() - MAX_VERSIONS; ++it)
      for (const char* field : {"file_path", "draft_file_path", "mastered_file_path"})
        if (it->is_object() && it->value(field, json(nullptr)).is_string()) dropped.push_back((*it)[field]);
    versions = std::move(kept);
    // The shortened list must be in the record before the next call, which gets the record as
    // still_named: with the old list in place the dropped paths would still count as named and
    // their files would stay.
    record["versions"] = versions;
    try {
      remove_unreferenced(dropped, track_id, &record);
    } catch (const std::exception& e) {
      logger()->warn("pruning versions of track {} failed: {}", track_id, e.what());
    }
  }
  record["versions"] = std::move(versions);
}

std::optional<double> _probe_duration(const fs::path& path) {
  if (!is_existing_library_file(path.string())) return std::nullopt;
  auto seconds = probe_seconds(path, {MUSIC_DIR()});
  if (!seconds) return std::nullopt;
  return base::round_half_even(*seconds, 3);
}

std::vector<std::string> named_paths(const json& record) {
  std::vector<std::string> out;
  for (const char* field : {"file_path", "draft_file_path", "mastered_file_path"}) {
    auto it = record.find(field);
    if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      out.push_back(it->get<std::string>());
  }
  for (const char* field : {"versions", "stems", "instrument_tracks"}) {
    auto it = record.find(field);
    if (it != record.end()) collect_paths(*it, field, out);
  }
  return out;
}

void remove_unreferenced(const std::vector<std::string>& paths, const std::string& except_track_id,
                         const json* still_named) {
  // Works by elimination: start from the library files among `paths`, strike out what other
  // records name, delete what is left. The set also merges repeated paths, which versions produce
  // by listing one snapshot under several fields.
  std::set<std::string> candidates;
  for (const auto& p : paths)
    if (is_library_file(p)) candidates.insert(p);
  if (candidates.empty()) return;
  if (still_named)
    for (const auto& p : named_paths(*still_named)) candidates.erase(p);
  // One text search narrows the rows to decode: the candidates' longest
  // common beginning (mostly "<library>/<track id>-"), so a track's files are
  // checked in one pass over the table. The decoded records decide, so a
  // path that merely begins like another never counts.
  auto escaped = [](const std::string& path) {
    std::string text = base::dumps(json(path));
    return text.substr(1, text.size() - 2);
  };
  // "/m/ab12-draft.wav" and "/m/ab12-v-9f.wav" shrink to "/m/ab12-". A shorter prefix only lets
  // more rows through to the exact comparison.
  std::string raw_prefix = *candidates.begin(), json_prefix = escaped(*candidates.begin());
  for (const auto& p : candidates) {
    auto common = [](std::string& prefix, const std::string& other) {
      size_t n = 0;
      while (n < prefix.size() && n < other.size() && prefix[n] == other[n]) ++n;
      prefix.resize(n);
    };
    common(raw_prefix, p);
    common(json_prefix, escaped(p));
  }
  auto db = get_db();
  // The excluded track's row may be out of date, so its current state counts through still_named
  // alone. A null column makes instr null, which is no match in the OR.
  for (const auto& row : db.query(
           "SELECT * FROM music_tracks WHERE id != ? AND (instr(file_path, ?) > 0 OR instr(draft_file_path, ?) > 0 "
           "OR instr(mastered_file_path, ?) > 0 OR instr(versions, ?) > 0 OR instr(stems, ?) > 0 OR "
           "instr(instrument_tracks, ?) > 0)",
           {except_track_id, raw_prefix, raw_prefix, raw_prefix, json_prefix, json_prefix, json_prefix})) {
    for (const auto& p : named_paths(_row_to_dict(row))) candidates.erase(p);
    if (candidates.empty()) return;
  }
  for (const auto& p : candidates) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

// Resolves the target track, archives its present audio, copies the render over the draft, then
// stores the row and links it. The steps that can answer nullopt all come before the first file or
// row change.
std::optional<std::string> publish_project_audio_render(const std::string& project_id,
                                                        const std::string& audio_track_id, const fs::path& wav,
                                                        const std::optional<std::string>& mood,
                                                        const std::optional<int64_t>& seed, const std::string& source,
                                                        const std::string& scope) {
  std::error_code ec;
  if (!fs::is_regular_file(wav, ec)) return std::nullopt;
  std::optional<models::ProjectData> project;
  try {
    project = projects::load_project(project_id);
  } catch (const NotFoundError&) {
    return std::nullopt;
  }
  const models::AudioTrackModel* audio = nullptr;
  for (const auto& t : project->audio_tracks)
    if (t.id == audio_track_id) audio = &t;
  if (!audio) return std::nullopt;
  const std::string owned = projects::project_owned_music_track_id(project_id, audio_track_id);
  // Track ids become file names: an audio track id that cannot be part of
  // one publishes nothing, and a shared id that cannot is not followed.
  if (!base::safe_join(MUSIC_DIR(), owned + "-draft.wav")) return std::nullopt;
  const bool has_mood = mood && !mood->empty();

  std::string target = owned;
  // Scope "shared" writes into the library track that the audio track links to; with another
  // scope, or no link, the project's own track is used.
  if (scope == "shared" && audio->music_track_id && base::safe_join(MUSIC_DIR(), *audio->music_track_id))
    target = *audio->music_track_id;
  std::optional<json> record = find_track(target);
  if (!record) {
    // The linked track may have been deleted. `target` is set back as well, since it names the
    // draft file, the link and the returned id.
    target = owned;
    record = find_track(owned);
  }
  if (!record) {
    const std::string project_name = project->meta.name.empty() ? project_id : project->meta.name;
    // A sparse record is enough, because _write fills the remaining columns with their defaults.
    // It names no audio yet, so the snapshot below does nothing for it.
    record = json{{"id", owned},
                  {"name", project_name + " — " + (has_mood ? *mood : audio_track_id)},
                  {"scope", "library"},
                  {"asset_type", "track"},
                  {"source_track_id", audio_track_id},
                  {"mood", has_mood ? *mood : "generated"},
                  {"prompt", has_mood ? *mood : "Background music for " + project_name},
                  {"preset_name", "Project render"}};
  }
  json& r = *record;
  // Must precede copy_audio: the active audio can be this very draft file, and copying first would
  // archive the new render instead of the old one.
  _snapshot_version(r, source);
  const fs::path draft = _output_path(target, "draft");
  copy_audio(wav, draft);
  r["status"] = "ready";
  r["file_path"] = draft.string();
  r["draft_file_path"] = draft.string();
  // A leftover master would still win in _active_audio_path and hide the new render.
  r["mastered_file_path"] = nullptr;
  r["mastering_status"] = "idle";
  // Measured on the library copy, because _probe_duration refuses paths outside MUSIC_DIR. When
  // measuring fails, the earlier number stays, and 18.0 is used when there is none.
  auto probed = _probe_duration(draft);
  json previous = r.value("duration", json(nullptr));
  r["duration"] = probed ? json(*probed) : (previous.is_number() ? previous : json(18.0));
  r["seed"] = seed ? json(*seed) : json(nullptr);
  // _write also inserts, which a newly made record needs and replace_track would refuse. Linking
  // comes last, so the project is not linked to a track whose write failed.
  _write(r);
  projects::link_track_to_project(target, project_id);
  return target;
}

}  // namespace server::music
