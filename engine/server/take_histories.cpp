/*
 * Keeps earlier render outputs, called takes, for scenes, effects, PIP clips and audio tracks: a
 * copy of the media in an owner folder plus a database row describing it. A Kind holds what
 * differs between the four, and shared helpers read, label, delete and prune from it. Recording
 * copies the files first, settles the duration, then inserts the row and prunes beyond the cap in
 * one transaction. Reads turn rows into JSON records. Audio also moves takes out of an older
 * folder layout, fills in missing durations on listing, and keeps provenance by artifact path
 * until it is taken.
 */
#include "server/take_histories.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/sqlite.h"
#include "domain/rendering/artifact_refs.h"
#include "base/time_text.h"
#include "server/db.h"
#include "server/media.h"
#include "server/projects.h"

namespace server::projects {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One owner kind: where its rows and files live and how many takes it keeps.
struct Kind {
  const char* name;          // folder under "history"
  // The table and owner column are pasted into statements by sql(), so both must stay plain
  // identifiers.
  const char* table;
  const char* owner_column;
  // Counted per project and owner; insert_and_prune deletes the rows and files of older takes
  // beyond it.
  int cap;
  // Used when the rendered file has no extension of its own.
  const char* default_suffix;
  std::vector<const char*> fields;        // record fields in order
  std::vector<const char*> file_columns;  // files removed with the take
  bool by_created_at;                     // pruning order includes created_at
};

// The static object has one address for the whole run, which remove_take_files relies on to
// recognise scene takes. The field "available" is not read from the row; to_record works it out.
const Kind& scene_kind() {
  static const Kind kind{"scene", "scene_render_history", "scene_id", SCENE_HISTORY_CAP, ".mp4",
                         {"id", "project_id", "scene_id", "created_at", "file_path", "master_path", "source",
                          "render_id", "duration_sec", "label", "trim_in", "trim_out", "available"},
                         {"file_path", "master_path"}, true};
  return kind;
}
// An effect take has a single file, so neither a master nor an audio path appears among its
// fields.
const Kind& effect_kind() {
  static const Kind kind{"effect", "effect_render_history", "effect_id", EFFECT_HISTORY_CAP, ".mov",
                         {"id", "project_id", "effect_id", "created_at", "file_path", "source", "render_id",
                          "duration_sec", "label", "available"},
                         {"file_path"}, true};
  return kind;
}
// PIP takes are owned by an effect id too, but have their own table and folder, so one id can have
// both effect takes and PIP takes without their mixing. Up to three files belong to a take.
const Kind& pip_kind() {
  static const Kind kind{"pip", "pip_render_history", "effect_id", PIP_HISTORY_CAP, ".mov",
                         {"id", "project_id", "effect_id", "created_at", "file_path", "audio_path", "master_path",
                          "source", "render_id", "duration_sec", "voice", "face", "label", "active", "available"},
                         {"file_path", "audio_path", "master_path"}, true};
  return kind;
}
// Audio records carry provenance in place of a label and availability, and their pruning follows
// insertion order alone.
const Kind& audio_kind() {
  static const Kind kind{"audio", "audio_render_history", "track_id", AUDIO_HISTORY_CAP, ".wav",
                         {"id", "project_id", "track_id", "created_at", "file_path", "source", "render_id",
                          "duration_sec", "provenance"},
                         {"file_path"}, false};
  return kind;
}

// Fills the marks {table} and {owner} in a statement. For the audio kind, "DELETE FROM {table}
// WHERE {owner} = ?" becomes "DELETE FROM audio_render_history WHERE track_id = ?". Values from
// callers stay bound parameters.
std::string sql(const Kind& kind, const std::string& text) {
  // Table and column names are our own constants, never outside text.
  std::string out = text;
  for (auto [mark, value] : {std::pair<std::string, std::string>{"{table}", kind.table},
                             std::pair<std::string, std::string>{"{owner}", kind.owner_column}}) {
    // The search resumes behind the inserted name, so replaced text is not scanned again and the
    // loop is sure to end.
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size()))
      out.replace(at, mark.size(), value);
  }
  return out;
}

// A folder, an empty path or a path that cannot be examined counts as missing; the error code
// keeps the check from throwing.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Gives an object whatever the column holds: NULL, broken JSON and valid JSON of another type,
// such as "[1]", all turn into {}. Callers can read keys without checking the type first.
json parse_provenance(const std::optional<std::string>& text) {
  if (!text) return json::object();
  try {
    auto value = json::parse(*text);
    return value.is_object() ? value : json::object();
  } catch (const json::exception&) {
    return json::object();
  }
}

// Walks kind.fields in order, so the ordered JSON has the same key order for each take of a kind.
// A plain field the row lacks comes out as null rather than as a missing key.
TakeRecord to_record(const Kind& kind, const base::Row& row) {
  json values = row.to_json();
  TakeRecord record = ordered_json::object();
  for (const char* field : kind.fields) {
    std::string name = field;
    if (name == "available") {
      // Looked up on disk at each read, and for file_path alone: a take whose master or audio copy
      // is gone still counts as available.
      record[name] = file_exists(row.text("file_path").value_or(""));
    } else if (name == "active") {
      // Stored as an integer; NULL reads as inactive.
      record[name] = row.integer("active").value_or(0) != 0;
    } else if (name == "provenance") {
      record[name] = parse_provenance(row.text("provenance"));
    } else {
      record[name] = values.contains(name) ? ordered_json(values[name]) : ordered_json(nullptr);
    }
  }
  return record;
}

// A missing path or an absent file is no error, so removing a take goes on to its other files.
void remove_quiet(const std::optional<std::string>& path) {
  if (!path || path->empty()) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

// A scene take's trimmed previews: "<entry id>.trim-*.mp4" beside its video.
void remove_trim_previews(const std::string& video, const std::string& entry_id) {
  // An empty path has an empty parent folder, which would leave no folder to search.
  if (video.empty()) return;
  std::error_code ec;
  fs::path folder = fs::path(video).parent_path();
  const std::string prefix = entry_id + ".trim-";
  // Both the constructor and increment report through ec, so a folder that is already gone simply
  // ends the loop.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // At least one character must stand between prefix and suffix. For entry "ab12cd34" the prefix
    // has 14 characters, so a name needs more than 18: "ab12cd34.trim-.mp4" has exactly 18 and
    // stays, "ab12cd34.trim-1.mp4" goes.
    if (name.size() > prefix.size() + 4 && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - 4, 4, ".mp4") == 0) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// The row must carry the kind's file columns, and for scenes also the id, as the SELECT * queries
// here provide. The previews have no column of their own, so they are found by name next to the
// video.
void remove_take_files(const Kind& kind, const base::Row& row) {
  for (const char* column : kind.file_columns) remove_quiet(row.text(column));
  if (&kind == &scene_kind()) remove_trim_previews(row.text("file_path").value_or(""), row.text("id").value_or(""));
}

// Eight hex digits of a UUID, for example "3f9a01bc". The id both keys the row and starts the
// names of the take's files.
std::string new_entry_id() { return base::uuid4_hex().substr(0, 8); }

// The extension includes its dot: "clip.mov" gives ".mov", while "clip" gives the fallback.
std::string suffix_or(const fs::path& path, const char* fallback) {
  std::string ext = path.extension().string();
  return ext.empty() ? std::string(fallback) : ext;
}

// Matches project, owner and entry together, so an entry id belonging to another owner finds
// nothing. It works on the caller's connection, which lets delete_take look up and delete within
// one transaction.
std::optional<base::Row> find_row(const Kind& kind, base::Connection& db, const std::string& project_id,
                                  const std::string& owner_id, const std::string& entry_id) {
  return db.query_one(sql(kind, "SELECT * FROM {table} WHERE project_id = ? AND {owner} = ? AND id = ?"),
                      {project_id, owner_id, entry_id});
}

// Reads over a connection of its own, so the recorders call it after their transaction has ended
// and return what was really stored.
std::optional<TakeRecord> get_take(const Kind& kind, const std::string& project_id, const std::string& owner_id,
                                   const std::string& entry_id) {
  auto db = _get_conn();
  auto row = find_row(kind, db, project_id, owner_id, entry_id);
  if (!row) return std::nullopt;
  return to_record(kind, *row);
}

// Newest insertion first, by rowid; an owner without takes gives an empty list.
std::vector<TakeRecord> list_takes(const Kind& kind, const std::string& project_id, const std::string& owner_id) {
  auto db = _get_conn();
  std::vector<TakeRecord> out;
  for (const auto& row : db.query(sql(kind, "SELECT * FROM {table} WHERE project_id = ? AND {owner} = ? "
                                            "ORDER BY rowid DESC"),
                                   {project_id, owner_id}))
    out.push_back(to_record(kind, row));
  return out;
}

// Returns the take as reread after the update, or nothing when no row matches the three ids.
std::optional<TakeRecord> set_label(const Kind& kind, const std::string& project_id, const std::string& owner_id,
                                    const std::string& entry_id, const std::optional<std::string>& label) {
  // An empty label clears the stored one: "" and no value both become NULL.
  std::optional<std::string> stored = (label && !label->empty()) ? label : std::nullopt;
  bool changed = tx([&](base::Connection& db) {
    return db.execute(sql(kind, "UPDATE {table} SET label = ? WHERE project_id = ? AND {owner} = ? AND id = ?"),
                      {stored, project_id, owner_id, entry_id}) > 0;
  });
  if (!changed) return std::nullopt;
  return get_take(kind, project_id, owner_id, entry_id);
}

// Deleting an unknown take does nothing. The row is fetched before it is deleted because its file
// paths are needed afterwards.
void delete_take(const Kind& kind, const std::string& project_id, const std::string& owner_id,
                 const std::string& entry_id) {
  auto row = tx([&](base::Connection& db) {
    auto found = find_row(kind, db, project_id, owner_id, entry_id);
    if (found)
      db.execute(sql(kind, "DELETE FROM {table} WHERE project_id = ? AND {owner} = ? AND id = ?"),
                 {project_id, owner_id, entry_id});
    // Handed out through tx so the files can be removed after the transaction.
    return found;
  });
  // Files go only once the row is gone, so no row ever names a removed file.
  if (row) remove_take_files(kind, *row);
}

// Inserts the take's row and prunes the owner's takes beyond the cap, in one
// transaction; the pruned takes' files go inside it.
void insert_and_prune(const Kind& kind, base::Connection& db, const std::string& project_id,
                      const std::string& owner_id, const std::vector<std::pair<std::string, base::SqlParam>>& columns) {
  // Names and marks grow in step with params, so the n-th mark binds the n-th column's value: the
  // columns id and source give "id, source" and "?, ?". The names are spliced into the statement
  // and must therefore be constants from this code.
  std::string names, marks;
  base::SqlParams params;
  for (const auto& [name, value] : columns) {
    names += (names.empty() ? "" : ", ") + name;
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(value);
  }
  db.execute(sql(kind, "INSERT INTO {table} (" + names + ") VALUES (" + marks + ")"), params);
  // Rowid settles the order of takes that share a created_at, so the later insertion counts as
  // newer.
  const char* order = kind.by_created_at ? "ORDER BY created_at DESC, rowid DESC" : "ORDER BY rowid DESC";
  auto rows = db.query(sql(kind, std::string("SELECT * FROM {table} WHERE project_id = ? AND {owner} = ? ") + order),
                       {project_id, owner_id});
  // Rows come newest first, so those from index cap onwards are surplus. With a cap of 3 and 5
  // rows, indexes 3 and 4 go; with 3 rows or fewer the loop does not run.
  for (size_t i = static_cast<size_t>(kind.cap); i < rows.size(); ++i) {
    db.execute(sql(kind, "DELETE FROM {table} WHERE project_id = ? AND {owner} = ? AND id = ?"),
               {project_id, owner_id, rows[i].text("id").value_or("")});
    remove_take_files(kind, rows[i]);
  }
}

// Throws on failure, unlike the quiet removals. In the recorders this happens before the
// transaction, so a failed copy leaves no row pointing at an incomplete take.
void copy_over(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Lets optional inputs be skipped: no value, an empty path and a path where nothing exists all
// give false.
bool exists_opt(const std::optional<fs::path>& path) {
  std::error_code ec;
  return path && !path->empty() && fs::exists(*path, ec);
}

// Moves takes recorded under the older "audio-history" folder into their
// tracks' owner folders; a row is rewritten only together with its file.
void migrate_legacy_audio(const std::string& project_id) {
  fs::path legacy = _project_dir(project_id) / LEGACY_AUDIO_HISTORY_DIRNAME;
  std::error_code ec;
  // Once the old folder is gone this ends the call, so recording and listing can ask for the
  // migration each time at little cost.
  if (!fs::is_directory(legacy, ec)) return;
  tx([&](base::Connection& db) {
    for (const auto& row : db.query("SELECT id, track_id, file_path FROM audio_render_history WHERE project_id = ?",
                                    {project_id})) {
      std::string file = row.text("file_path").value_or("");
      // Skips takes whose file is missing or already lies outside the old folder, which makes a
      // repeated run harmless.
      if (!file_exists(file) || !base::is_within(legacy, file)) continue;
      fs::path target_dir = history_owner_dir(project_id, "audio", row.text("track_id").value_or(""));
      fs::path target = target_dir / fs::path(file).filename();
      std::error_code move;
      fs::create_directories(target_dir, move);
      // Renaming is tried only if the target folder could be made; after either failure the row
      // keeps its old path and a later call can try again.
      if (!move) fs::rename(file, target, move);
      if (move) continue;
      db.execute("UPDATE audio_render_history SET file_path = ? WHERE project_id = ? AND track_id = ? AND id = ?",
                 {target.string(), project_id, row.text("track_id").value_or(""), row.text("id").value_or("")});
    }
    return 0;
  }, base::TxMode::immediate);
  // Empty folders go deepest first, then the legacy folder itself.
  std::vector<fs::path> folders;
  // The folders are collected before the first one is removed, so the iterator does not walk a
  // tree that is changing under it.
  for (fs::recursive_directory_iterator it(legacy, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) folders.push_back(it->path());
  // A folder's path is longer than its parent's, so sorting by length puts children first. A
  // parent holding only empty folders is then empty itself when its turn comes.
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
  folders.push_back(legacy);
  for (const auto& folder : folders) {
    std::error_code rm;
    // A folder that still holds something, such as a file that could not be moved, is left in
    // place.
    if (fs::is_empty(folder, rm) && !rm) fs::remove(folder, rm);
  }
}

}  // namespace

// Turns an owner id into one folder name. ASCII letters, digits, "_", "." and "-" stay, and a run
// of other bytes becomes a single "_": "intro / v2" gives "intro_v2". Separators cannot survive,
// so the result never spans several folders.
std::string history_owner_name(const std::string& owner_id) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : owner_id) {
    // The check against 0x80 comes first so that isalnum, which depends on the locale, does not
    // let bytes of a multi-byte character through.
    bool kept = (c < 0x80 && std::isalnum(c)) || c == '_' || c == '.' || c == '-';
    if (kept) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // Only ASCII is left by now, so cutting at 80 bytes cannot split a character.
  out = out.substr(0, 80);
  // Names the file system reads as the folder itself or its parent would
  // put takes outside their owner's folder.
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

// Recording and the audio migration both get their target from here, so moved takes land in the
// same folder as new ones. The path is only computed; callers create the folder.
fs::path history_owner_dir(const std::string& project_id, const std::string& kind, const std::string& owner_id) {
  return _project_dir(project_id) / HISTORY_DIRNAME / kind / history_owner_name(owner_id);
}

// ---- Scene ----

std::optional<TakeRecord> record_scene_render(const std::string& project_id, const std::string& scene_id,
                                              const fs::path& artifact, const std::optional<fs::path>& master,
                                              const std::string& source, const std::optional<std::string>& render_id,
                                              double trim_in, double trim_out) {
  std::error_code ec;
  // Without a rendered file there is nothing to keep, and neither a folder nor a row is made.
  if (!fs::exists(artifact, ec)) return std::nullopt;
  const Kind& kind = scene_kind();
  std::string entry = new_entry_id();
  std::string created = base::iso_utc();
  fs::path dir = history_owner_dir(project_id, kind.name, scene_id);
  fs::create_directories(dir);
  fs::path video = dir / (entry + suffix_or(artifact, kind.default_suffix));
  copy_over(artifact, video);
  std::optional<std::string> master_copy;
  if (exists_opt(master)) {
    // The extra ".master" keeps this name apart from the video's, even when the video itself ends
    // in ".mkv".
    fs::path target = dir / (entry + ".master.mkv");
    copy_over(*master, target);
    master_copy = target.string();
  }
  // Measured before the transaction opens, so the database is not held while the media is
  // examined.
  auto duration = probe_duration(video);
  tx([&](base::Connection& db) {
    // Negative trims are stored as 0: a trim_in of -0.25 becomes 0.0, while 1.5 stays as it is. A
    // new take starts without a label.
    insert_and_prune(kind, db, project_id, scene_id,
                     {{"id", entry}, {"project_id", project_id}, {"scene_id", scene_id}, {"created_at", created},
                      {"file_path", video.string()}, {"master_path", master_copy}, {"source", source},
                      {"render_id", render_id}, {"duration_sec", duration}, {"label", nullptr},
                      {"trim_in", std::max(0.0, trim_in)}, {"trim_out", std::max(0.0, trim_out)}});
    return 0;
  }, base::TxMode::immediate);
  // Read back so the caller gets the same record shape as from the list, including availability.
  return get_take(kind, project_id, scene_id, entry);
}

std::vector<TakeRecord> list_scene_render_history(const std::string& project_id, const std::string& scene_id) {
  return list_takes(scene_kind(), project_id, scene_id);
}
std::optional<TakeRecord> get_scene_render(const std::string& project_id, const std::string& scene_id,
                                           const std::string& entry_id) {
  return get_take(scene_kind(), project_id, scene_id, entry_id);
}
std::optional<TakeRecord> set_scene_render_label(const std::string& project_id, const std::string& scene_id,
                                                 const std::string& entry_id,
                                                 const std::optional<std::string>& label) {
  return set_label(scene_kind(), project_id, scene_id, entry_id, label);
}
void delete_scene_render(const std::string& project_id, const std::string& scene_id, const std::string& entry_id) {
  delete_take(scene_kind(), project_id, scene_id, entry_id);
}

// ---- Effect ----

std::optional<TakeRecord> record_effect_render(const std::string& project_id, const std::string& effect_id,
                                               const fs::path& artifact, const std::string& source,
                                               const std::optional<std::string>& render_id) {
  std::error_code ec;
  if (!fs::exists(artifact, ec)) return std::nullopt;
  const Kind& kind = effect_kind();
  std::string entry = new_entry_id();
  std::string created = base::iso_utc();
  fs::path dir = history_owner_dir(project_id, kind.name, effect_id);
  fs::create_directories(dir);
  fs::path file = dir / (entry + suffix_or(artifact, kind.default_suffix));
  // The history holds its own copy, so a later render may overwrite the artifact without changing
  // this take.
  copy_over(artifact, file);
  auto duration = probe_duration(file);
  tx([&](base::Connection& db) {
    // The row's path names the copy, not the artifact, because pruning and deletion remove
    // whatever file the row names.
    insert_and_prune(kind, db, project_id, effect_id,
                     {{"id", entry}, {"project_id", project_id}, {"effect_id", effect_id}, {"created_at", created},
                      {"file_path", file.string()}, {"source", source}, {"render_id", render_id},
                      {"duration_sec", duration}, {"label", nullptr}});
    return 0;
  }, base::TxMode::immediate);
  return get_take(kind, project_id, effect_id, entry);
}

std::vector<TakeRecord> list_effect_render_history(const std::string& project_id, const std::string& effect_id) {
  return list_takes(effect_kind(), project_id, effect_id);
}
std::optional<TakeRecord> get_effect_render(const std::string& project_id, const std::string& effect_id,
                                            const std::string& entry_id) {
  return get_take(effect_kind(), project_id, effect_id, entry_id);
}
std::optional<TakeRecord> set_effect_render_label(const std::string& project_id, const std::string& effect_id,
                                                  const std::string& entry_id,
                                                  const std::optional<std::string>& label) {
  return set_label(effect_kind(), project_id, effect_id, entry_id, label);
}
void delete_effect_render(const std::string& project_id, const std::string& effect_id, const std::string& entry_id) {
  delete_take(effect_kind(), project_id, effect_id, entry_id);
}

// ---- PIP ----

std::optional<TakeRecord> record_pip_render(const std::string& project_id, const std::string& effect_id,
                                            const fs::path& artifact, const PipTakeFiles& files) {
  std::error_code ec;
  if (!fs::exists(artifact, ec)) return std::nullopt;
  const Kind& kind = pip_kind();
  std::string entry = new_entry_id();
  std::string created = base::iso_utc();
  fs::path dir = history_owner_dir(project_id, kind.name, effect_id);
  fs::create_directories(dir);
  fs::path video = dir / (entry + suffix_or(artifact, kind.default_suffix));
  copy_over(artifact, video);
  std::optional<std::string> audio_copy, master_copy;
  // Master and audio are optional; where one is absent its column stays NULL, and to_record
  // reports null.
  if (exists_opt(files.master)) {
    fs::path target = dir / (entry + ".master.mkv");
    copy_over(*files.master, target);
    master_copy = target.string();
  }
  if (exists_opt(files.audio)) {
    fs::path target = dir / (entry + suffix_or(*files.audio, ".wav"));
    copy_over(*files.audio, target);
    audio_copy = target.string();
  }
  auto duration = probe_duration(video);
  tx([&](base::Connection& db) {
    // Clears the former active take in the same transaction that inserts the new one as active, so
    // readers see one switch and not two active takes or none.
    db.execute("UPDATE pip_render_history SET active = 0 WHERE project_id = ? AND effect_id = ?",
               {project_id, effect_id});
    insert_and_prune(kind, db, project_id, effect_id,
                     {{"id", entry}, {"project_id", project_id}, {"effect_id", effect_id}, {"created_at", created},
                      {"file_path", video.string()}, {"audio_path", audio_copy}, {"master_path", master_copy},
                      {"source", files.source}, {"render_id", files.render_id}, {"duration_sec", duration},
                      {"voice", files.voice}, {"face", files.face}, {"label", nullptr}, {"active", 1}});
    return 0;
  }, base::TxMode::immediate);
  return get_take(kind, project_id, effect_id, entry);
}

std::vector<TakeRecord> list_pip_render_history(const std::string& project_id, const std::string& effect_id) {
  return list_takes(pip_kind(), project_id, effect_id);
}
std::optional<TakeRecord> get_pip_render(const std::string& project_id, const std::string& effect_id,
                                         const std::string& entry_id) {
  return get_take(pip_kind(), project_id, effect_id, entry_id);
}
std::optional<TakeRecord> set_pip_render_label(const std::string& project_id, const std::string& effect_id,
                                               const std::string& entry_id, const std::optional<std::string>& label) {
  return set_label(pip_kind(), project_id, effect_id, entry_id, label);
}
void delete_pip_render(const std::string& project_id, const std::string& effect_id, const std::string& entry_id) {
  delete_take(pip_kind(), project_id, effect_id, entry_id);
}

// Puts an earlier PIP take back into the project's work folder and marks it active. Gives nothing
// when the take is unknown, its video is missing or the clip id is refused as a path.
std::optional<TakeRecord> restore_pip_render(const std::string& project_id, const std::string& effect_id,
                                             const std::string& entry_id) {
  auto take = get_pip_render(project_id, effect_id, entry_id);
  if (!take || !(*take)["available"].get<bool>()) return std::nullopt;
  fs::path work = _project_dir(project_id) / "work";
  fs::create_directories(work);
  fs::path video = (*take)["file_path"].get<std::string>();
  // The clip id names files here: one that is not a plain name must not reach
  // outside the work folder.
  auto artifact = base::safe_join(work, "effect_" + effect_id + "_pip" + suffix_or(video, ".mov"));
  auto audio_dir = base::safe_join(work, effect_id);
  auto preview = base::safe_join(work, "effect_" + effect_id + "_preview.mp4");
  // All three paths are settled before the first copy, so a refused id leaves the files in the
  // work folder as they were. For clip "e1" with a ".mov" take, the artifact is
  // "effect_e1_pip.mov".
  if (!artifact || !audio_dir || !preview) return std::nullopt;
  copy_over(video, *artifact);
  const auto& audio = (*take)["audio_path"];
  // The column is null for a take recorded without audio, so the type is checked before the value
  // is read as a string.
  if (audio.is_string() && file_exists(audio.get<std::string>())) {
    fs::create_directories(*audio_dir);
    copy_over(audio.get<std::string>(), *audio_dir / "audio.wav");
  }
  std::error_code ec;
  // The preview was made before the swap and would otherwise go on showing the earlier state. An
  // absent preview is fine.
  fs::remove(*preview, ec);
  // Runs after the copies: if one of them throws, the active marks still name the former take. A
  // single statement sets 1 on the chosen row and 0 on the clip's other rows.
  tx([&](base::Connection& db) {
    db.execute("UPDATE pip_render_history SET active = CASE WHEN id = ? THEN 1 ELSE 0 END "
               "WHERE project_id = ? AND effect_id = ?",
               {entry_id, project_id, effect_id});
    return 0;
  }, base::TxMode::immediate);
  return get_pip_render(project_id, effect_id, entry_id);
}

// ---- Audio ----

std::optional<TakeRecord> record_audio_render(const std::string& project_id, const std::string& track_id,
                                              const fs::path& wav, const std::string& source,
                                              const std::optional<std::string>& render_id,
                                              std::optional<double> duration_sec, const json& provenance) {
  std::error_code ec;
  if (!fs::exists(wav, ec)) return std::nullopt;
  // Older takes are moved first, so pruning below works on their current paths.
  migrate_legacy_audio(project_id);
  const Kind& kind = audio_kind();
  std::string entry = new_entry_id();
  std::string created = base::iso_utc();
  fs::path dir = history_owner_dir(project_id, kind.name, track_id);
  fs::create_directories(dir);
  fs::path file = dir / (entry + ".wav");
  copy_over(wav, file);
  // A duration given by the caller wins, even 0.0, since only an absent value leads to probing.
  auto duration = duration_sec ? duration_sec : probe_duration(wav);
  // Anything but an object is stored as {}, matching what parse_provenance gives back on reading.
  json prov = provenance.is_object() ? provenance : json::object();
  tx([&](base::Connection& db) {
    insert_and_prune(kind, db, project_id, track_id,
                     {{"id", entry}, {"project_id", project_id}, {"track_id", track_id}, {"created_at", created},
                      {"file_path", file.string()}, {"source", source}, {"render_id", render_id},
                      {"duration_sec", duration}, {"provenance", base::dumps(prov)}});
    return 0;
  }, base::TxMode::immediate);
  // Built from the values just stored instead of being read back, and without project_id and
  // track_id, so its keys differ from those of a listed take.
  TakeRecord summary = ordered_json::object();
  summary["id"] = entry;
  summary["file_path"] = file.string();
  summary["created_at"] = created;
  summary["source"] = source;
  summary["render_id"] = render_id ? ordered_json(*render_id) : ordered_json(nullptr);
  summary["duration_sec"] = duration ? ordered_json(*duration) : ordered_json(nullptr);
  summary["provenance"] = ordered_json(prov);
  return summary;
}

std::vector<TakeRecord> list_audio_render_history(const std::string& project_id, const std::string& track_id) {
  // Must come before the rows are read; otherwise the records would carry paths the migration has
  // just changed.
  migrate_legacy_audio(project_id);
  auto records = list_takes(audio_kind(), project_id, track_id);
  // Durations are measured lazily, only for histories someone opens.
  std::vector<std::pair<std::string, double>> found;
  for (auto& record : records) {
    if (!record["duration_sec"].is_null()) continue;
    std::string file = record["file_path"].is_string() ? record["file_path"].get<std::string>() : "";
    if (!file_exists(file)) continue;
    // A file that cannot be measured keeps its null duration and is tried again at the next
    // listing.
    if (auto seconds = probe_duration(file)) {
      record["duration_sec"] = *seconds;
      found.emplace_back(record["id"].get<std::string>(), *seconds);
    }
  }
  // Probing is finished by now, so the transaction covers only the updates, and a list with
  // nothing newly measured writes nothing.
  if (!found.empty()) {
    tx([&](base::Connection& db) {
      for (const auto& [id, seconds] : found)
        db.execute("UPDATE audio_render_history SET duration_sec = ? WHERE project_id = ? AND track_id = ? AND id = ?",
                   {seconds, project_id, track_id, id});
      return 0;
    });
  }
  return records;
}

void delete_audio_render(const std::string& project_id, const std::string& track_id, const std::string& entry_id) {
  delete_take(audio_kind(), project_id, track_id, entry_id);
}

// ---- Provenance ----

void record_generated_audio_provenance(const std::string& project_id, const std::string& track_id,
                                       const std::string& artifact_path, const json& provenance) {
  // Holds the provenance under the exact artifact path; take_generated_audio_provenance must be
  // given the same text to find it.
  tx([&](base::Connection& db) {
    db.execute("INSERT OR REPLACE INTO generated_audio_provenance "
               "(project_id, track_id, artifact_path, provenance, created_at) VALUES (?, ?, ?, ?, ?)",
               {project_id, track_id, artifact_path,
                base::dumps(provenance.is_object() ? provenance : json::object()), base::iso_utc()});
    return 0;
  }, base::TxMode::immediate);
}

json take_generated_audio_provenance(const std::string& project_id, const std::string& track_id,
                                     const std::string& artifact_path) {
  // Reads and deletes in one immediate transaction, so two callers cannot both collect the same
  // provenance.
  return tx([&](base::Connection& db) {
    auto row = db.query_one("SELECT provenance FROM generated_audio_provenance "
                            "WHERE project_id = ? AND track_id = ? AND artifact_path = ?",
                            {project_id, track_id, artifact_path});
    if (!row) return json::object();
    // Clears the track's other artifacts as well, not just the one asked for. With no match on the
    // path, the return above leaves them stored.
    db.execute("DELETE FROM generated_audio_provenance WHERE project_id = ? AND track_id = ?",
               {project_id, track_id});
    return parse_provenance(row->text("provenance"));
  }, base::TxMode::immediate);
}

// Adds provenance afterwards to the one recorded take that matches the artifact, and returns that
// take's id. It gives nothing when the match is not unique or the take already has provenance.
std::optional<std::string> backfill_audio_render_provenance(const std::string& project_id,
                                                            const std::string& track_id, const fs::path& artifact,
                                                            const json& provenance) {
  std::error_code ec;
  if (!fs::is_regular_file(artifact, ec)) return std::nullopt;
  std::vector<base::Row> matches;
  {
    // The block ends this connection's life before tx is called further down.
    auto db = _get_conn();
    for (auto& row : db.query("SELECT id, file_path, provenance FROM audio_render_history "
                              "WHERE project_id = ? AND track_id = ?",
                              {project_id, track_id}))
      if (domain::rendering::artifact_matches_previous(artifact, fs::path(row.text("file_path").value_or("")))) matches.push_back(std::move(row));
  }
  // With no match there is nothing to fill, and with two or more it is unclear which take the
  // provenance belongs to.
  if (matches.size() != 1) return std::nullopt;
  const auto& take = matches.front();
  try {
    auto stored = json::parse(take.text("provenance").value_or("{}"));
    // Only an empty object may be filled; content already present, or a value of another type, is
    // left alone.
    if (!stored.is_object() || !stored.empty()) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  std::string id = take.text("id").value_or("");
  // The row was read outside this transaction, so the condition on '{}' checks again at the moment
  // of writing. If another writer filled it in between, no row changes and the caller gets
  // nothing.
  bool changed = tx([&](base::Connection& db) {
    return db.execute("UPDATE audio_render_history SET provenance = ? "
                      "WHERE project_id = ? AND track_id = ? AND id = ? AND provenance = '{}'",
                      {base::dumps(provenance.is_object() ? provenance : json::object()), project_id, track_id,
                       id}) > 0;
  }, base::TxMode::immediate);
  if (!changed) return std::nullopt;
  return id;
}

}  // namespace server::projects
