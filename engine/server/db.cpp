#include "server/db.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/env.h"
#include "pellowin_core/bootstrap_config.h"
#include "server/db_schema.h"
#include "server/hyperframes_store.h"

namespace server {
namespace fs = std::filesystem;
namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

// The database's own catalogue, read once per upgrade: no version number is
// stored, the columns present say what is done.
struct Schema {
  std::map<std::string, std::set<std::string>> columns;  // table -> its columns
  std::set<std::string> indexes;

  bool has_table(const std::string& table) const { return columns.count(table) > 0; }
};

Schema read_schema(base::Connection& db) {
  Schema schema;
  for (const auto& row : db.query(
           "SELECT m.name AS table_name, p.name AS column_name "
           "FROM sqlite_master AS m JOIN pragma_table_info(m.name) AS p WHERE m.type = 'table'"))
    schema.columns[*row.text("table_name")].insert(*row.text("column_name"));
  for (const auto& row : db.query("SELECT name FROM sqlite_master WHERE type = 'index'"))
    schema.indexes.insert(*row.text("name"));
  return schema;
}

std::set<std::string> table_columns(base::Connection& db, const std::string& table) {
  std::set<std::string> out;
  for (const auto& row : db.query("SELECT name FROM pragma_table_info(?)", {table}))
    out.insert(*row.text("name"));
  return out;
}

const Columns PROJECT_COLUMNS = {
    {"setup_script", "TEXT"},
    {"teardown_script", "TEXT"},
    {"caption_style", "TEXT DEFAULT 'word_pop'"},
    {"caption_position", "TEXT DEFAULT 'bottom'"},
    {"caption_accent", "TEXT DEFAULT '#22d3ee'"},
    {"caption_base_color", "TEXT"},
    {"caption_border_color", "TEXT"},
    {"caption_font_family", "TEXT"},
    {"caption_font_size", "INTEGER"},
    {"caption_font_weight", "INTEGER"},
    {"caption_text_transform", "TEXT"},
    {"caption_outline_width", "INTEGER"},
    {"caption_letter_spacing", "REAL"},
    {"caption_highlight_box_color", "TEXT"},
    {"caption_gradient_start_color", "TEXT"},
    {"caption_gradient_end_color", "TEXT"},
    {"caption_pop_direction", "TEXT"},
    {"strict_pronunciation", "INTEGER NOT NULL DEFAULT 0"},
    {"brand_id", "TEXT"},
    // ALTER TABLE cannot add UNIQUE; the unique index of the next step does.
    {"repo_source", "TEXT"},
    {"storyboard_source", "TEXT"},
    {"is_template", "INTEGER NOT NULL DEFAULT 0"},
    {"face", "TEXT"},
    {"default_avatar_profile", "TEXT"},
    {"groups", "TEXT NOT NULL DEFAULT '[]'"},
    {"mastering_target", "TEXT DEFAULT 'standalone'"},
    {"review_status", "TEXT NOT NULL DEFAULT 'in_progress'"},
    {"needs_work", "INTEGER NOT NULL DEFAULT 0"},
    {"review_note", "TEXT"},
};

const Columns RENDER_STATE_COLUMNS = {
    {"scope_kind", "TEXT DEFAULT 'project'"},
    {"scope_id", "TEXT"},
    {"scope_stages", "TEXT"},
    {"profile", "TEXT"},
    {"input_fingerprint", "TEXT"},
};

const Columns MUSIC_TRACK_COLUMNS = {
    {"scope", "TEXT NOT NULL DEFAULT 'library'"},
    {"asset_type", "TEXT NOT NULL DEFAULT 'track'"},
    {"project_id", "TEXT"},
    {"source_track_id", "TEXT"},
    {"source_composition_id", "TEXT"},
    {"source_version_id", "TEXT"},
    {"avoid", "TEXT"},
    {"mastering_status", "TEXT NOT NULL DEFAULT 'idle'"},
    {"draft_file_path", "TEXT"},
    {"mastered_file_path", "TEXT"},
    {"stems", "TEXT NOT NULL DEFAULT '[]'"},
    {"instrument_tracks", "TEXT NOT NULL DEFAULT '[]'"},
    {"warp_markers", "TEXT NOT NULL DEFAULT '[]'"},
    {"arrangement", "TEXT NOT NULL DEFAULT '{}'"},
    {"mastering_settings", "TEXT NOT NULL DEFAULT '{}'"},
    {"analysis_status", "TEXT NOT NULL DEFAULT 'idle'"},
    {"quality_report", "TEXT NOT NULL DEFAULT '{}'"},
    {"key", "TEXT"},
    {"key_mode", "TEXT"},
    {"reference_analysis", "TEXT NOT NULL DEFAULT '{}'"},
    {"preset_name", "TEXT"},
    {"rating", "INTEGER"},
};

const Columns MUSIC_PRESET_COLUMNS = {
    {"settings", "TEXT NOT NULL DEFAULT '{}'"},
    {"builtin", "INTEGER NOT NULL DEFAULT 0"},
    {"created_at", "TEXT"},
    {"updated_at", "TEXT"},
};

const Columns PIP_HISTORY_COLUMNS = {
    {"active", "INTEGER NOT NULL DEFAULT 0"},
    {"master_path", "TEXT"},
};

const Columns RENDER_HISTORY_COLUMNS = {
    {"render_profile", "TEXT"},
    {"approved_at", "TEXT"},
    {"master_path", "TEXT"},
    {"approval_reason", "TEXT"},
    {"status", "TEXT NOT NULL DEFAULT 'done'"},
    {"error", "TEXT"},
    {"output_digest", "TEXT"},
    {"master_digest", "TEXT"},
};

const Columns HF_RENDER_STATE_COLUMNS = {{"history_id", "TEXT"}};

const Columns HF_RENDER_HISTORY_COLUMNS = {
    {"input_digest", "TEXT"},
    {"output_digest", "TEXT"},
    {"brand_snapshot", "TEXT NOT NULL DEFAULT '{}'"},
};

const Columns HF_BRAND_COLUMNS = {
    {"title_font", "TEXT"},
    {"display_font", "TEXT"},
    {"body_font", "TEXT"},
    {"mono_font", "TEXT"},
    {"asset_rules", "TEXT NOT NULL DEFAULT '{}'"},
};

const Columns SCENE_HISTORY_COLUMNS = {{"trim_in", "REAL"}, {"trim_out", "REAL"}};

const Columns AUDIO_HISTORY_COLUMNS = {{"provenance", "TEXT NOT NULL DEFAULT '{}'"}};

const Columns COPY_REVISION_COLUMNS = {
    {"review_status", "TEXT NOT NULL DEFAULT 'unreviewed'"},
    {"review_note", "TEXT"},
    {"reviewed_at", "INTEGER"},
};

const Columns MEDIA_ASSET_COLUMNS = {{"owner_project_id", "TEXT"}};

const Columns MEDIA_PROVIDER_JOB_COLUMNS = {
    {"project_id", "TEXT"},      {"source_scene_id", "TEXT"}, {"source_layer_id", "TEXT"},
    {"asset_role", "TEXT"},      {"output_type", "TEXT"},     {"prompt", "TEXT"},
    {"source_job_id", "TEXT"},   {"artifact_sha256", "TEXT"},
};

const Columns CONNECTION_REGISTRY_COLUMNS = {{"manifest_json", "TEXT"}};

// Every table whose columns the upgrade adds, with its column list. Nothing
// outside this list reaches ALTER TABLE.
const std::map<std::string_view, const Columns*>& upgraded_tables() {
  static const std::map<std::string_view, const Columns*> tables = {
      {"projects", &PROJECT_COLUMNS},
      {"render_state", &RENDER_STATE_COLUMNS},
      {"music_tracks", &MUSIC_TRACK_COLUMNS},
      {"music_presets", &MUSIC_PRESET_COLUMNS},
      {"pip_render_history", &PIP_HISTORY_COLUMNS},
      {"render_history", &RENDER_HISTORY_COLUMNS},
      {"hyperframes_render_state", &HF_RENDER_STATE_COLUMNS},
      {"hyperframes_render_history", &HF_RENDER_HISTORY_COLUMNS},
      {"hyperframes_brands", &HF_BRAND_COLUMNS},
      {"scene_render_history", &SCENE_HISTORY_COLUMNS},
      {"audio_render_history", &AUDIO_HISTORY_COLUMNS},
      {"copy_naturalization_revisions", &COPY_REVISION_COLUMNS},
      {"media_assets", &MEDIA_ASSET_COLUMNS},
      {"media_provider_jobs", &MEDIA_PROVIDER_JOB_COLUMNS},
      {"connection_registry", &CONNECTION_REGISTRY_COLUMNS},
  };
  return tables;
}

// An SQL identifier in double quotes ("key" and "groups" are keywords).
std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

constexpr const char* ROOT_BRAND_ID = "tessarine";
constexpr const char* ROOT_BRAND_NAME = "Morvenix Tessarine";

// Upgrade step for a table; `only_if_present` steps skip a table that does not exist.
void upgrade_table(base::Connection& db, Schema& schema, const std::string& table, bool only_if_present = false) {
  if (only_if_present && !schema.has_table(table)) return;
  detail::add_missing_columns(db, table, schema.columns[table]);
}

// CREATE INDEX statements here are our own constant text.
void ensure_index(base::Connection& db, Schema& schema, const std::string& name, const std::string& create_sql) {
  if (schema.indexes.count(name)) return;
  db.exec_script(create_sql);
  schema.indexes.insert(name);
}

// Project-scoped tracks written by older code have no link row. The insert
// ignores existing links, but it would still take the write lock; look first.
void backfill_track_links(base::Connection& db) {
  auto missing = db.query_one(
      "SELECT 1 FROM music_tracks AS t WHERE t.scope = 'project' AND t.project_id IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM music_track_projects AS l "
      "WHERE l.music_track_id = t.id AND l.project_id = t.project_id) LIMIT 1");
  if (!missing) return;
  db.execute(
      "INSERT OR IGNORE INTO music_track_projects (music_track_id, project_id, created_at) "
      "SELECT id, project_id, COALESCE(updated_at, created_at) FROM music_tracks "
      "WHERE scope = 'project' AND project_id IS NOT NULL");
}

// The undeletable root of the brand tree. An existing row keeps its name and
// content; only a missing one is made again.
void seed_root_brand(base::Connection& db) {
  if (db.query_one("SELECT 1 FROM hyperframes_brands WHERE id = ?", {ROOT_BRAND_ID})) return;
  db.execute(
      "INSERT OR IGNORE INTO hyperframes_brands "
      "(id, parent_id, name, design_content, frame_content, updated_at) VALUES (?, NULL, ?, '', '', NULL)",
      {ROOT_BRAND_ID, ROOT_BRAND_NAME});
}

// Copies the legacy registry and drops it in one immediate transaction, so a
// second process upgrading the same file at the same moment finds either the
// old table whole or no table at all.
void move_legacy_registry(base::Connection& db, Schema& schema) {
  if (!schema.has_table("plugin_registry")) return;
  auto move = [](base::Connection& c) {
    if (!c.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'plugin_registry'")) return;
    c.execute(
        "INSERT OR IGNORE INTO connection_registry (connection_id, base_url, updated_at) "
        "SELECT plugin_id, base_url, updated_at FROM plugin_registry");
    c.exec_script("DROP TABLE plugin_registry");
  };
  if (db.in_transaction()) move(db);
  else base::with_tx(db, base::TxMode::immediate, move);
  schema.columns.erase("plugin_registry");
}

// Files this process has brought fully up to date, by identity, with the
// schema cookie they had then. SQLite bumps the cookie on every schema change
// by any process, so an unchanged cookie means no table, column or index has
// gone missing since, and the creation script and column checks would find
// nothing to do. This spares parsing the whole script on every operation.
struct FileId {
  uint64_t dev, ino;
  auto operator<=>(const FileId&) const = default;
};

std::mutex& verified_mutex() {
  static std::mutex m;
  return m;
}
// The cookie and the number of schema objects; the count guards against a
// deleted file whose inode number a new file has taken.
using SchemaStamp = std::pair<int64_t, int64_t>;

std::map<FileId, SchemaStamp>& verified() {
  static auto* v = new std::map<FileId, SchemaStamp>();
  return *v;
}

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

SchemaStamp schema_stamp(base::Connection& db) {
  auto cookie = *db.query_one("PRAGMA schema_version")->integer("schema_version");
  auto objects = *db.query_one("SELECT COUNT(*) AS n FROM sqlite_master")->integer("n");
  return {cookie, objects};
}

bool known_up_to_date(const std::optional<FileId>& id, const SchemaStamp& stamp) {
  if (!id) return false;
  std::lock_guard lock(verified_mutex());
  auto it = verified().find(*id);
  return it != verified().end() && it->second == stamp;
}

void remember_up_to_date(const std::optional<FileId>& id, const SchemaStamp& stamp) {
  if (!id) return;
  std::lock_guard lock(verified_mutex());
  verified()[*id] = stamp;
}

}  // namespace

fs::path resolve_db_path() {
  if (auto v = base::env::get("QUORVANE_DB_PATH"); v && !v->empty()) return fs::path(*v);
  if (auto assets = pellowin_core::bootstrap_assets_dir()) return fs::path(*assets) / "quorvane.db";
  return fs::current_path() / "data" / "quorvane.db";
}

const fs::path& DB_PATH() {
  static const fs::path path = resolve_db_path();
  return path;
}

fs::path resolve_projects_dir() {
  if (auto v = base::env::get("QUORVANE_PROJECTS_DIR"); v && !v->empty()) return fs::path(*v);
  if (auto v = base::env::get("QUORVANE_DB_PATH"); v && !v->empty())
    return fs::path(*v).parent_path() / "quorvane-projects";
  if (auto assets = pellowin_core::bootstrap_assets_dir()) return fs::path(*assets) / "quorvane-projects";
  return fs::current_path() / "data" / "quorvane-projects";
}

const fs::path& PROJECTS_DIR() {
  static const fs::path path = resolve_projects_dir();
  return path;
}

base::Connection _get_conn() {
  auto db = get_db();
  init_db(db);
  return db;
}

namespace {
[[maybe_unused]] const bool kDbPathSettled = base::env::at_settle([] { DB_PATH(); });
[[maybe_unused]] const bool kProjectsDirSettled = base::env::at_settle([] { PROJECTS_DIR(); });
}  // namespace

base::Connection get_db() { return get_db(DB_PATH()); }

base::Connection get_db(const fs::path& path) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  return base::Connection::open(path);
}

void init_db(base::Connection& db) {
  auto id = file_id(db.path());
  if (known_up_to_date(id, schema_stamp(db))) {
    // Rows can change without the schema changing: these two steps still
    // run, each a read unless it finds work.
    backfill_track_links(db);
    seed_root_brand(db);
    return;
  }
  db.exec_script(std::string(schema_script()));
  detail::_migrate_schema(db);
  remember_up_to_date(id, schema_stamp(db));
}

namespace detail {

void add_missing_columns(base::Connection& db, std::string_view table, std::set<std::string>& known) {
  auto step = upgraded_tables().find(table);
  if (step == upgraded_tables().end()) {
    throw std::invalid_argument("no column upgrade for table '" + std::string(table) + "'");
  }
  for (const auto& [name, definition] : *step->second) {
    if (known.count(name)) continue;
    try {
      db.exec_script("ALTER TABLE " + sql_identifier(step->first) + " ADD COLUMN " + sql_identifier(name) + " " +
                     definition);
      known.insert(name);
    } catch (const base::SqliteError&) {
      // Another process (the engine and a render child) may have added the
      // column a moment ago; SQLite then reports a duplicate column. Trust the
      // catalogue, not the error.
      known = table_columns(db, std::string(step->first));
      if (!known.count(name)) throw;
    }
  }
}

void _migrate_schema(base::Connection& db) {
  Schema schema = read_schema(db);
  upgrade_table(db, schema, "projects");
  ensure_index(db, schema, "idx_projects_repo_source",
               "CREATE UNIQUE INDEX IF NOT EXISTS idx_projects_repo_source ON projects(repo_source)");
  if (schema.has_table("effect_render_provenance")) {
    db.exec_script("DROP TABLE IF EXISTS effect_render_provenance");
    schema.columns.erase("effect_render_provenance");
  }
  upgrade_table(db, schema, "render_state");
  upgrade_table(db, schema, "music_tracks");
  upgrade_table(db, schema, "music_presets");
  upgrade_table(db, schema, "pip_render_history", true);
  upgrade_table(db, schema, "render_history");
  ensure_index(db, schema, "idx_render_history_digest",
               "CREATE INDEX IF NOT EXISTS idx_render_history_digest "
               "ON render_history(project_id, render_profile, output_digest, status)");
  upgrade_table(db, schema, "hyperframes_render_state", true);
  upgrade_table(db, schema, "hyperframes_render_history", true);
  upgrade_table(db, schema, "hyperframes_brands", true);
  upgrade_table(db, schema, "scene_render_history");
  upgrade_table(db, schema, "audio_render_history");
  upgrade_table(db, schema, "copy_naturalization_revisions", true);
  upgrade_table(db, schema, "media_assets");
  ensure_index(db, schema, "idx_media_assets_owner_project",
               "CREATE INDEX IF NOT EXISTS idx_media_assets_owner_project ON media_assets(owner_project_id)");
  upgrade_table(db, schema, "media_provider_jobs");
  ensure_index(db, schema, "idx_media_provider_jobs_project_scene",
               "CREATE INDEX IF NOT EXISTS idx_media_provider_jobs_project_scene "
               "ON media_provider_jobs(project_id, source_scene_id)");
  backfill_track_links(db);
  seed_root_brand(db);
  move_legacy_registry(db, schema);
  upgrade_table(db, schema, "connection_registry");
}

}  // namespace detail
}  // namespace server
