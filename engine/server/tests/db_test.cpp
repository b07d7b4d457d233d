/*
 * Tests the SQLite layer of the server on real database files in temporary folders: opening a
 * file, creating the schema, running that step again, upgrading an older file, and working out
 * where the database and the projects folder live. Opening and creating are separate steps: get_db
 * makes the file and sets up the connection, and init_db then brings the tables, indexes, added
 * columns and root brand up to date. Most upgrade checks reduce a database to a schema_shape and
 * compare it with that of a freshly made one. The concurrency test starts this same binary again
 * as child processes, steered by environment variables, so process settings and the temporary home
 * folder are state that tests share.
 */
#include "server/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.h"
#include "pellowin_core/bootstrap_config.h"
#include "server/db_schema.h"
#include "support.h"
#include "support/process_env.h"

namespace fs = std::filesystem;
using base::Connection;
using base::SqliteError;

namespace {

using e2e::TempDir;

// Away from the real home folder before anything resolves the bootstrap paths.
[[maybe_unused]] const auto& db_temporary_home = e2e::use_temporary_home();

// The statement must return a row with a non-null integer column aliased as n, because both the
// row and the value are dereferenced without a check. That is why the counts below are written as
// COUNT(*) AS n, which yields a row even for an empty table.
int64_t scalar(Connection& db, const std::string& sql, const base::SqlParams& params = {}) {
  return *db.query_one(sql, params)->integer("n");
}

// Reads the catalogue, so the result is sorted by name and empty for a file without tables. Tables
// that SQLite makes for itself would be listed too, which matters to the exact count of 46 below.
std::vector<std::string> table_names(Connection& db) {
  std::vector<std::string> out;
  for (auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    out.push_back(*r.text("name"));
  return out;
}

std::vector<std::string> column_names(Connection& db, const std::string& table) {
  std::vector<std::string> out;
  for (auto& r : db.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table}))
    out.push_back(*r.text("name"));
  return out;
}

// Everything a caller can observe of the schema, independent of column order
// (an upgraded table appends the columns it lacked): per table its columns
// with type, NOT NULL, default and key position, and its foreign keys; per
// index with SQL its text.
std::map<std::string, std::set<std::string>> schema_shape(Connection& db) {
  // Sets inside a map drop the order in which rows were read, so two databases compare equal when
  // they hold the same entries. The prefixes "table " and "index " keep a table and an index of
  // the same name apart.
  std::map<std::string, std::set<std::string>> shape;
  for (const auto& table : table_names(db)) {
    auto& entry = shape["table " + table];
    for (auto& c : db.query("SELECT * FROM pragma_table_info(?)", {table}))
      entry.insert(*c.text("name") + "|" + *c.text("type") + "|" + *c.text("notnull") + "|" +
                   c.text("dflt_value").value_or("<none>") + "|" + *c.text("pk"));
    // The target column is null when the foreign key names just the parent table and so means its
    // primary key; "<pk>" marks that case, which counts as different from naming the column.
    for (auto& f : db.query("SELECT * FROM pragma_foreign_key_list(?)", {table}))
      entry.insert("fk " + *f.text("from") + "->" + *f.text("table") + "." + f.text("to").value_or("<pk>") +
                   " on delete " + *f.text("on_delete"));
  }
  // Indexes that SQLite creates by itself for PRIMARY KEY and UNIQUE constraints have no SQL and
  // are left out. For the rest the stored text is compared exactly, so even a change of spacing in
  // a CREATE INDEX statement counts as a difference.
  for (auto& i : db.query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"))
    shape["index " + *i.text("name")].insert(*i.text("sql"));
  return shape;
}

// Opens and then initialises, in that order, since get_db alone leaves the file without tables.
// Tests that need an uninitialised or older file call get_db directly instead.
Connection fresh_db(const fs::path& path) {
  auto db = server::get_db(path);
  server::init_db(db);
  return db;
}

// Fills in id, name and created_at and leaves the other columns to their defaults, which is what
// the test of project defaults reads back. A second call with the same id fails on the primary
// key.
void insert_project(Connection& db, const std::string& id) {
  db.execute("INSERT INTO projects (id, name, created_at) VALUES (?, ?, ?)", {id, "Project " + id, "2025-01-01"});
}

// ---- fresh database ---------------------------------------------------------

TEST(DbFresh, GetDbMakesTheFolderButNoSchema) {
  TempDir dir;
  // Neither a nor b exists yet, so the open succeeds only if the parent folders are created first.
  auto path = dir.path() / "a" / "b" / "quorvane.db";
  auto db = server::get_db(path);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(table_names(db).empty());
  // WAL mode lets readers go on while another connection holds the write lock, which the lock test
  // below needs. Foreign key enforcement is a setting of the connection, not of the file, so it
  // has to be switched on at each open or the cascades would silently do nothing.
  EXPECT_EQ(db.query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
  EXPECT_EQ(db.query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
  // An existing folder is no error.
  EXPECT_NO_THROW(server::get_db(path));
}

// Counts the schema in two stages: after the script alone, then after init_db. The difference
// shows which objects come from the later step.
TEST(DbFresh, HoldsAllTablesAndIndexesAndOnlyTheRootBrand) {
  TempDir dir;
  auto db = server::get_db(dir.path() / "quorvane.db");
  // Runs the script without init_db, so the first two counts belong to the script alone: 46 tables
  // and 8 indexes with SQL.
  db.exec_script(std::string(server::schema_script()));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table'"), 46);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 8);

  // The script has already run on this file, so this also proves that init_db accepts tables that
  // exist. It adds no table but four indexes, taking 8 to 12.
  server::init_db(db);
  auto tables = table_names(db);
  EXPECT_EQ(tables.size(), 46u);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 12);
  // Goes through the whole catalogue, so a table that starts with unexpected rows is named in the
  // failure. The one seeded row is the root brand, giving 1 for hyperframes_brands and 0
  // elsewhere.
  for (const auto& table : tables) {
    // Table names come from the catalogue just read, not from outside.
    int64_t rows = scalar(db, "SELECT COUNT(*) AS n FROM " + table);
    EXPECT_EQ(rows, table == "hyperframes_brands" ? 1 : 0) << table;
  }
  // With a single row in the table no WHERE is needed. A null parent_id is what makes this brand
  // the root, and a null updated_at shows that seeding does not count as an edit.
  auto root = db.query_one("SELECT * FROM hyperframes_brands");
  EXPECT_EQ(root->text("id"), "tessarine");
  EXPECT_EQ(root->text("name"), "Morvenix Tessarine");
  EXPECT_TRUE(root->is_null("parent_id"));
  EXPECT_EQ(root->text("design_content"), "");
  EXPECT_EQ(root->text("asset_rules"), "{}");
  EXPECT_TRUE(root->is_null("updated_at"));
}

// Pins the column order, which schema_shape ignores on purpose. A new column belongs at the end of
// these lists, because ALTER TABLE ADD COLUMN appends.
TEST(DbFresh, UpgradeColumnsFollowTheScriptColumns) {
  TempDir dir;
  auto db = fresh_db(dir.path() / "quorvane.db");
  EXPECT_EQ(column_names(db, "projects"),
            (std::vector<std::string>{
                "id", "name", "product", "series_type", "created_at", "updated_at", "last_render", "render_status",
                "thumbnail", "voice", "source", "face", "default_avatar_profile", "music", "music_volume_db",
                "mastering_target", "output_resolution", "captions", "caption_style", "brand_id", "repo_source",
                "setup_script", "teardown_script", "scenes", "audio_tracks", "effects_tracks", "groups",
                "extra_fields", "storyboard_source", "caption_position", "caption_accent", "caption_base_color",
                "caption_border_color", "caption_font_family", "caption_font_size", "caption_font_weight",
                "caption_text_transform", "caption_outline_width", "caption_letter_spacing",
                "caption_highlight_box_color", "caption_gradient_start_color", "caption_gradient_end_color",
                "caption_pop_direction", "strict_pronunciation", "is_template", "review_status", "needs_work",
                "review_note"}));
  auto history = column_names(db, "render_history");
  // Compares the tail only, so earlier columns may change without touching this check; the table
  // must have at least four columns for the iterator arithmetic to be valid.
  EXPECT_EQ(std::vector<std::string>(history.end() - 4, history.end()),
            (std::vector<std::string>{"approved_at", "approval_reason", "status", "error"}));
  auto state = column_names(db, "render_state");
  EXPECT_EQ(std::vector<std::string>(state.end() - 2, state.end()),
            (std::vector<std::string>{"profile", "input_fingerprint"}));
  EXPECT_EQ(column_names(db, "hyperframes_render_state").back(), "history_id");
  // The older layout further down has 19 columns in this table, so an upgrade to this count has to
  // add 20.
  EXPECT_EQ(column_names(db, "music_tracks").size(), 39u);
}

// Inserts a row with just the required values and reads back what the schema filled in. Changing a
// default in the schema changes what existing callers get for omitted columns, so these values are
// fixed here.
TEST(DbFresh, ProjectDefaultsThatLaterCodeRelyOn) {
  TempDir dir;
  auto db = fresh_db(dir.path() / "quorvane.db");
  insert_project(db, "p1");
  auto row = *db.query_one("SELECT * FROM projects WHERE id = ?", {"p1"});
  EXPECT_EQ(row.real("music_volume_db"), -22.0);
  EXPECT_EQ(row.text("mastering_target"), "standalone");
  EXPECT_EQ(row.text("output_resolution"), "1920x1080");
  EXPECT_EQ(row.integer("captions"), 0);
  EXPECT_EQ(row.text("caption_style"), "word_pop");
  EXPECT_EQ(row.text("caption_position"), "bottom");
  EXPECT_EQ(row.text("caption_accent"), "#22d3ee");
  EXPECT_EQ(row.text("review_status"), "in_progress");
  EXPECT_EQ(row.integer("needs_work"), 0);
  EXPECT_EQ(row.integer("is_template"), 0);
  EXPECT_EQ(row.integer("strict_pronunciation"), 0);
  EXPECT_EQ(row.text("render_status"), "idle");
  // These columns hold JSON as text; reading them through json() checks that the default parses
  // and is of the right kind, an array for the lists and an object for extra_fields.
  EXPECT_EQ(row.json("scenes"), nlohmann::json::array());
  EXPECT_EQ(row.json("groups"), nlohmann::json::array());
  EXPECT_EQ(row.json("extra_fields"), nlohmann::json::object());
  EXPECT_TRUE(row.is_null("caption_font_size"));

  // Null repo_source never collides; a repeated value does.
  insert_project(db, "p2");
  db.execute("UPDATE projects SET repo_source = 'seed' WHERE id = 'p1'");
  EXPECT_THROW(db.execute("UPDATE projects SET repo_source = 'seed' WHERE id = 'p2'"), SqliteError);

  // The source column is left out on purpose so that its default applies; the render_history
  // insert below does the same for status.
  db.execute("INSERT INTO connection_registry (connection_id, base_url, updated_at) VALUES ('x', 'http://h', 't')");
  EXPECT_EQ(db.query_one("SELECT source FROM connection_registry")->text("source"), "pinned");
  db.execute("INSERT INTO render_history (id, project_id, created_at) VALUES ('r1', 'p1', 't')");
  EXPECT_EQ(db.query_one("SELECT status FROM render_history")->text("status"), "done");
}

// These tables hold one row, whose id must be 1. Each statement takes the id as its parameter so
// the same text can be tried with allowed and refused values.
TEST(DbFresh, SingleRowTablesRefuseASecondRow) {
  TempDir dir;
  auto db = fresh_db(dir.path() / "quorvane.db");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"settings", "INSERT INTO settings (id, data) VALUES (?, '{}')"},
      {"catalog_state", "INSERT INTO catalog_state (id, data) VALUES (?, '{}')"},
      {"queue_state", "INSERT INTO queue_state (id) VALUES (?)"},
      {"render_queue_settings", "INSERT INTO render_queue_settings (id) VALUES (?)"},
      {"text_policy_cache", "INSERT INTO text_policy_cache (id, version, rules_json, fetched_at) VALUES (?, 'v', '[]', 't')"},
  };
  for (const auto& [table, insert] : cases) {
    // Ids 2 and 0 are tried while the table is still empty, so the refusal has to come from a
    // constraint on the id itself and not from a collision with an existing row.
    EXPECT_THROW(db.execute(insert, {2}), SqliteError) << table << " took id 2";
    EXPECT_THROW(db.execute(insert, {0}), SqliteError) << table << " took id 0";
    // The value returned by execute is the number of rows changed, so 1 means the row went in. The
    // repeat on the next line then fails on the key.
    EXPECT_EQ(db.execute(insert, {1}), 1) << table;
    EXPECT_THROW(db.execute(insert, {1}), SqliteError) << table << " took a second row 1";
  }
}

// Covers what a delete does in each relation: child rows that go with their parent, rows that
// outlive it because nothing ties them to it, and parents that cannot go while something refers to
// them.
TEST(DbFresh, ForeignKeysCascadeAndRestrict) {
  TempDir dir;
  auto db = fresh_db(dir.path() / "quorvane.db");
  insert_project(db, "p1");
  insert_project(db, "p2");
  // Both projects get the same set of child rows. Only p1 is deleted later, so the rows of p2 show
  // that the cascade stays within one project.
  for (const std::string p : {"p1", "p2"}) {
    // With no column list the values are matched by position and must cover the whole table, so
    // adding a column to capture_markers or timeline_revisions means changing these statements as
    // well.
    db.execute("INSERT INTO capture_markers VALUES (?, 's1', 'm1', 1.5, 't', 't')", {p});
    db.execute("INSERT INTO timeline_revisions VALUES (?, ?, 't', 'k', '[]', '[]', '[]', '[]', '[]', '[]')",
               {"rev-" + p, p});
    db.execute("INSERT INTO timing_residuals (project_id, render_id, node_id, kind, word_count, estimated_seconds, "
               "measured_seconds, created_at) VALUES (?, 'r', 'n', 'scene', 3, 1.0, 1.1, 't')",
               {p});
    db.execute("INSERT INTO generated_audio_provenance (project_id, track_id, artifact_path, created_at) "
               "VALUES (?, 'a', '/w/a.wav', 't')",
               {p});
    db.execute("INSERT INTO render_artifact_provenance (project_id, artifact_id, kind, artifact_path, cache_key, "
               "created_at) VALUES (?, 'x', 'pip', '/w/x', 'k', 't')",
               {p});
    // The id 'r' is used for both projects without a clash, because the key of render_history is
    // the pair of project and id.
    db.execute("INSERT INTO render_history (id, project_id, created_at) VALUES ('r', ?, 't')", {p});
    db.execute("INSERT INTO project_timeline_prefs (project_id) VALUES (?)", {p});
  }
  db.execute("DELETE FROM projects WHERE id = 'p1'");
  for (const std::string table : {"capture_markers", "timeline_revisions", "timing_residuals",
                                  "generated_audio_provenance", "render_artifact_provenance"}) {
    // Each table held one row per project, so the expected counts after the delete are 0 for p1
    // and 1 for p2. The concatenated names come from the literal list above.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) AS n FROM " + table + " WHERE project_id = 'p1'"), 0) << table;
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) AS n FROM " + table + " WHERE project_id = 'p2'"), 1) << table;
  }
  // The archive and the view settings carry no foreign key.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) AS n FROM render_history WHERE project_id = 'p1'"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) AS n FROM project_timeline_prefs WHERE project_id = 'p1'"), 1);
  // A marker for a project that does not exist is refused.
  EXPECT_THROW(db.execute("INSERT INTO capture_markers VALUES ('ghost', 's', 'm', 0, 't', 't')"), SqliteError);

  // The job has to be inserted before its items, attempts, metrics, events and artifacts, which
  // refer to it by job_id; deleting it must then empty those five tables.
  db.execute("INSERT INTO render_jobs (id, job_type, position, created_at, updated_at) VALUES ('j', 'render', 0, 't', 't')");
  db.execute("INSERT INTO render_job_items (id, job_id, target_kind, target_id, position) VALUES ('i', 'j', 'project', 'p2', 0)");
  db.execute("INSERT INTO render_job_attempts (id, job_id, status) VALUES ('a', 'j', 'done')");
  db.execute("INSERT INTO render_job_metrics (attempt_id, job_id) VALUES ('a', 'j')");
  db.execute("INSERT INTO render_job_events (id, job_id, created_at, event_type) VALUES ('e', 'j', 't', 'x')");
  db.execute("INSERT INTO render_job_artifacts (id, job_id, path, kind) VALUES ('f', 'j', '/o', 'video')");
  db.execute("DELETE FROM render_jobs WHERE id = 'j'");
  for (const std::string table : {"render_job_items", "render_job_attempts", "render_job_metrics",
                                  "render_job_events", "render_job_artifacts"})
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) AS n FROM " + table), 0) << table;

  db.execute("INSERT INTO media_assets (id, name, media_type, mime_type, stored_filename, stored_path, size_bytes, "
             "content_hash, created_at, updated_at) VALUES ('asset_1', 'n', 'audio', 'audio/wav', 'f', '/f', 1, 'h', 't', 't')");
  // The mapping now refers to asset_1, so deleting the asset has to fail instead of removing the
  // mapping or leaving it pointing at nothing.
  db.execute("INSERT INTO hyperframes_sfx_mappings (event_key, asset_id, updated_at) VALUES ('whoosh', 'asset_1', 't')");
  EXPECT_THROW(db.execute("DELETE FROM media_assets WHERE id = 'asset_1'"), SqliteError);
  // The child brand makes the root a referenced parent, which is what blocks its deletion. Without
  // a child the root can be deleted, as a later test does.
  db.execute("INSERT INTO hyperframes_brands (id, parent_id, name) VALUES ('brand_1', 'tessarine', 'Child')");
  EXPECT_THROW(db.execute("DELETE FROM hyperframes_brands WHERE id = 'tessarine'"), SqliteError);

  // The second insert differs from this one in id and verdict but repeats the values between them,
  // so it is a uniqueness rule on those that refuses it. The third changes 'p' to 'q' to avoid
  // that rule, leaving the verdict 'maybe' as the reason for its failure.
  db.execute("INSERT INTO nimbrel_proposal_feedback VALUES ('f1', 'p', 'composition', 'c', 1, 2, 'accepted', '{}')");
  EXPECT_THROW(db.execute("INSERT INTO nimbrel_proposal_feedback VALUES ('f2', 'p', 'composition', 'c', 1, 2, 'rejected', '{}')"),
               SqliteError);
  EXPECT_THROW(db.execute("INSERT INTO nimbrel_proposal_feedback VALUES ('f3', 'q', 'composition', 'c', 1, 2, 'maybe', '{}')"),
               SqliteError);
}

// ---- idempotence and cost ---------------------------------------------------

TEST(DbUpToDate, InitDbAgainChangesNothingAndTakesNoWriteLock) {
  TempDir dir;
  auto path = dir.path() / "quorvane.db";
  {
    // The inner scope ends the use of this connection before another one takes the write lock
    // below.
    auto db = fresh_db(path);
    insert_project(db, "p1");
    // A project track is inserted without its row in music_track_projects, so the init_db call
    // that follows has a link to create. Doing this now leaves nothing to back-fill when the lock
    // is held.
    db.execute("INSERT INTO music_tracks (id, scope, project_id, created_at) VALUES ('t1', 'project', 'p1', 'c')");
    server::init_db(db);  // back-fills the link once
  }
  // Records the shape and the link count through a connection that goes out of use when the lambda
  // returns, before the lock is taken.
  auto before = [&] {
    auto db = server::get_db(path);
    return std::make_pair(schema_shape(db), scalar(db, "SELECT COUNT(*) AS n FROM music_track_projects"));
  }();
  EXPECT_EQ(before.second, 1);

  // Another connection holds the write lock; an up-to-date init_db must not
  // need it, so it runs with no lock wait at all.
  auto holder = server::get_db(path);
  // An immediate transaction takes the write lock at its start rather than at its first write. It
  // stays open until the commit at the end, so the checks in between all run against a locked
  // file.
  base::Tx held(holder, base::TxMode::immediate);
  holder.execute("INSERT INTO settings (id, data) VALUES (1, '{}')");

  auto db = server::get_db(path);
  // With no wait allowed, an attempt to write fails at once as busy and the ASSERT_NO_THROW lines
  // catch it, instead of the test hanging until a timeout runs out.
  db.set_busy_timeout(std::chrono::milliseconds(0));
  for (int i = 0; i < 3; ++i) ASSERT_NO_THROW(server::init_db(db));
  // The full path too, as a process that has not seen this file yet runs it.
  ASSERT_NO_THROW(db.exec_script(std::string(server::schema_script())));
  ASSERT_NO_THROW(server::detail::_migrate_schema(db));
  // The counter belongs to this connection, so the insert made by the holder does not show in it.
  // It covers rows, while the shape comparison on the next line covers changes to the schema.
  EXPECT_EQ(db.total_changes(), 0);
  EXPECT_EQ(schema_shape(db), before.first);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) AS n FROM music_track_projects"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) AS n FROM hyperframes_brands"), 1);
  held.commit();
}

// Keeps a connection that has already seen the finished schema, damages the file through a
// different one, and requires init_db on the first to notice. A remembered result of "up to date"
// must therefore not outlive a schema change made elsewhere.
TEST(DbUpToDate, SchemaDamagedByAnotherConnectionIsRepaired) {
  TempDir dir;
  auto path = dir.path() / "quorvane.db";
  auto db = fresh_db(path);
  auto shape = schema_shape(db);
  {
    // Not through the pool: as another process would.
    base::OpenOptions other;
    other.reuse = false;
    auto c = Connection::open(path, other);
    // Takes away one object of each kind that init_db provides: an index, a table and an added
    // column.
    c.exec_script("DROP INDEX idx_render_history_digest; DROP TABLE settings; ALTER TABLE projects DROP COLUMN review_note");
  }
  server::init_db(db);
  // The restored column may land in a different position; the comparison still holds because
  // schema_shape ignores column order.
  EXPECT_EQ(schema_shape(db), shape);
}

// Seeding inserts the root brand when it is absent and must not overwrite it when it is there, or
// edits by the user would be lost at the next start.
TEST(DbUpToDate, RootBrandKeepsItsContentAndReturnsWhenMissing) {
  TempDir dir;
  auto db = fresh_db(dir.path() / "quorvane.db");
  db.execute("UPDATE hyperframes_brands SET name = 'Renamed', design_content = 'blue' WHERE id = 'tessarine'");
  server::init_db(db);
  auto root = db.query_one("SELECT name, design_content FROM hyperframes_brands WHERE id = 'tessarine'");
  EXPECT_EQ(root->text("name"), "Renamed");
  EXPECT_EQ(root->text("design_content"), "blue");
  // The root is the single brand here and has no children, so the foreign key allows the delete.
  db.execute("DELETE FROM hyperframes_brands");
  server::init_db(db);
  // The row comes back with its original name, not 'Renamed', since nothing of the deleted row is
  // kept.
  EXPECT_EQ(db.query_one("SELECT name FROM hyperframes_brands WHERE id = 'tessarine'")->text("name"),
            "Morvenix Tessarine");
}

// ---- the upgrade of an older file -------------------------------------------

// Tables as an older engine left them: without the later columns, with the
// retired provenance table and the legacy plugin registry.
constexpr const char* LEGACY_SCRIPT = R"SQL(
CREATE TABLE projects (
    id TEXT PRIMARY KEY, name TEXT NOT NULL, product TEXT, series_type TEXT, created_at TEXT NOT NULL,
    updated_at TEXT, last_render TEXT, render_status TEXT DEFAULT 'idle', thumbnail TEXT, voice TEXT,
    source TEXT, music TEXT, music_volume_db REAL DEFAULT -22, output_resolution TEXT DEFAULT '1920x1080',
    captions INTEGER DEFAULT 0, scenes TEXT NOT NULL DEFAULT '[]', audio_tracks TEXT NOT NULL DEFAULT '[]',
    effects_tracks TEXT NOT NULL DEFAULT '[]', extra_fields TEXT DEFAULT '{}');
CREATE TABLE render_history (
    id TEXT NOT NULL, project_id TEXT NOT NULL, created_at TEXT NOT NULL, size_bytes INTEGER,
    duration_sec REAL, resolution TEXT, voice TEXT, music TEXT, scene_count INTEGER,
    has_captions INTEGER NOT NULL DEFAULT 0, label TEXT, PRIMARY KEY (project_id, id));
CREATE TABLE render_state (
    project_id TEXT PRIMARY KEY, status TEXT NOT NULL DEFAULT 'idle', stage TEXT, output_path TEXT,
    error TEXT, started_at REAL, pid INTEGER);
CREATE TABLE scene_render_history (
    id TEXT NOT NULL, project_id TEXT NOT NULL, scene_id TEXT NOT NULL, created_at TEXT,
    file_path TEXT NOT NULL, master_path TEXT, source TEXT, render_id TEXT, duration_sec REAL, label TEXT,
    PRIMARY KEY (project_id, scene_id, id));
CREATE TABLE pip_render_history (
    id TEXT NOT NULL, project_id TEXT NOT NULL, effect_id TEXT NOT NULL, created_at TEXT,
    file_path TEXT NOT NULL, audio_path TEXT, source TEXT, render_id TEXT, duration_sec REAL, voice TEXT,
    face TEXT, label TEXT, PRIMARY KEY (project_id, effect_id, id));
CREATE TABLE audio_render_history (
    id TEXT NOT NULL, project_id TEXT NOT NULL, track_id TEXT NOT NULL, created_at TEXT,
    file_path TEXT NOT NULL, source TEXT, render_id TEXT, duration_sec REAL,
    PRIMARY KEY (project_id, track_id, id));
CREATE TABLE music_tracks (
    id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT 'Untitled Track', scope TEXT NOT NULL DEFAULT 'library',
    project_id TEXT, genre TEXT, mood TEXT, bpm INTEGER, duration REAL, model TEXT, guidance_scale REAL,
    prompt TEXT, status TEXT NOT NULL DEFAULT 'idle', seed INTEGER, lock_seed INTEGER NOT NULL DEFAULT 0,
    file_path TEXT, error TEXT, versions TEXT NOT NULL DEFAULT '[]', created_at TEXT, updated_at TEXT);
CREATE TABLE music_presets (
    id TEXT PRIMARY KEY, name TEXT NOT NULL, genre TEXT NOT NULL, mood TEXT NOT NULL, bpm INTEGER,
    energy TEXT, prompt TEXT NOT NULL, avoid TEXT);
CREATE TABLE hyperframes_brands (
    id TEXT PRIMARY KEY, parent_id TEXT REFERENCES hyperframes_brands(id), name TEXT NOT NULL,
    design_content TEXT NOT NULL DEFAULT '', frame_content TEXT NOT NULL DEFAULT '', updated_at TEXT);
CREATE TABLE hyperframes_render_state (
    composition_id TEXT PRIMARY KEY, status TEXT NOT NULL DEFAULT 'idle', output_path TEXT, error TEXT,
    started_at REAL, pid INTEGER);
CREATE TABLE hyperframes_render_history (
    id TEXT PRIMARY KEY, composition_id TEXT NOT NULL, created_at TEXT NOT NULL, finished_at TEXT,
    status TEXT NOT NULL, output_path TEXT, error TEXT, variables TEXT NOT NULL DEFAULT '{}',
    block_name TEXT NOT NULL DEFAULT '', size_bytes INTEGER, duration_sec REAL);
CREATE TABLE copy_naturalization_revisions (
    id TEXT PRIMARY KEY, project_id TEXT, run_id TEXT NOT NULL, line_id TEXT NOT NULL, source TEXT NOT NULL,
    original_text TEXT NOT NULL, applied_text TEXT NOT NULL, candidates_json TEXT NOT NULL DEFAULT '[]',
    protected_facts_json TEXT NOT NULL DEFAULT '[]', findings_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'applied', created_at INTEGER NOT NULL);
CREATE TABLE media_assets (
    id TEXT PRIMARY KEY, name TEXT NOT NULL, media_type TEXT NOT NULL, mime_type TEXT NOT NULL,
    stored_filename TEXT NOT NULL, stored_path TEXT NOT NULL, size_bytes INTEGER NOT NULL,
    content_hash TEXT NOT NULL, tags TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL);
CREATE TABLE media_provider_jobs (
    id TEXT PRIMARY KEY, provider_job_id TEXT NOT NULL UNIQUE, composition_id TEXT, request TEXT NOT NULL,
    response TEXT NOT NULL, status TEXT NOT NULL, asset_id TEXT, created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL);
CREATE TABLE connection_registry (
    connection_id TEXT PRIMARY KEY, base_url TEXT NOT NULL, source TEXT NOT NULL DEFAULT 'pinned',
    last_seen_at TEXT, updated_at TEXT);
CREATE TABLE plugin_registry (plugin_id TEXT PRIMARY KEY, base_url TEXT NOT NULL, updated_at TEXT);
CREATE TABLE effect_render_provenance (project_id TEXT NOT NULL, effect_id TEXT NOT NULL, data TEXT);

INSERT INTO projects (id, name, created_at) VALUES ('p1', 'Old project', '2024-01-01');
INSERT INTO render_history (id, project_id, created_at) VALUES ('20240101-120000', 'p1', '2024-01-01');
INSERT INTO music_tracks (id, scope, project_id, created_at, updated_at) VALUES
    ('t1', 'project', 'p1', '2024-03-01', NULL),
    ('t2', 'project', 'p1', '2024-03-01', '2024-04-01'),
    ('t3', 'library', NULL, '2024-03-01', NULL);
INSERT INTO connection_registry (connection_id, base_url, source, updated_at) VALUES
    ('pellowin', 'http://127.0.0.1:9999', 'probe', '2024-05-01');
INSERT INTO plugin_registry VALUES
    ('pellowin', 'http://127.0.0.1:8766', '2023-01-01'),
    ('dravimo', 'http://127.0.0.1:8770', '2023-01-02');
INSERT INTO effect_render_provenance VALUES ('p1', 'e1', '{}');
)SQL";

// Opens the file without init_db, so the old tables stay as the script makes them. It must run on
// a new path, because the CREATE TABLE statements fail on tables that exist.
void make_legacy_db(const fs::path& path) {
  auto db = server::get_db(path);
  db.exec_script(LEGACY_SCRIPT);
}

// Checks the rows inserted by LEGACY_SCRIPT after an upgrade, so the two have to change together.
// A failed ASSERT here leaves this helper but not the calling test, which carries on.
void expect_upgraded_legacy_rows(Connection& db) {
  auto project = *db.query_one("SELECT * FROM projects WHERE id = 'p1'");
  EXPECT_EQ(project.text("name"), "Old project");
  // Columns that were added to a table with rows give those rows the column default, so the old
  // project reads the same as a newly inserted one.
  EXPECT_EQ(project.text("caption_position"), "bottom");
  EXPECT_EQ(project.text("caption_accent"), "#22d3ee");
  EXPECT_EQ(project.text("review_status"), "in_progress");
  EXPECT_EQ(project.integer("needs_work"), 0);
  EXPECT_EQ(project.integer("is_template"), 0);
  EXPECT_EQ(project.integer("strict_pronunciation"), 0);
  EXPECT_EQ(project.text("groups"), "[]");
  // Added columns without a default must read as null, meaning "not set", rather than as an empty
  // string.
  for (const char* column : {"face", "review_note", "caption_font_size", "brand_id", "repo_source"})
    EXPECT_TRUE(project.is_null(column)) << column;
  EXPECT_EQ(db.query_one("SELECT status FROM render_history")->text("status"), "done");

  // Two links are expected from three tracks: t1 and t2 belong to p1, while t3 is a library track
  // with no project.
  auto links = db.query("SELECT * FROM music_track_projects ORDER BY music_track_id");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].text("music_track_id"), "t1");
  EXPECT_EQ(links[0].text("created_at"), "2024-03-01");  // no updated_at: its created_at
  EXPECT_EQ(links[1].text("created_at"), "2024-04-01");

  // Two connections remain out of three source rows: dravimo is copied from the retired
  // plugin_registry, and pellowin, present in both tables, appears once. The order by id puts
  // dravimo first.
  auto registry = db.query("SELECT * FROM connection_registry ORDER BY connection_id");
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry[0].text("connection_id"), "dravimo");
  EXPECT_EQ(registry[0].text("source"), "pinned");
  EXPECT_TRUE(registry[0].is_null("last_seen_at"));
  EXPECT_TRUE(registry[0].is_null("manifest_json"));
  EXPECT_EQ(registry[0].text("updated_at"), "2023-01-02");
  EXPECT_EQ(registry[1].text("base_url"), "http://127.0.0.1:9999");  // the existing row wins
  EXPECT_EQ(registry[1].text("source"), "probe");

  // The old brands table existed but was empty, so the root has to be seeded during an upgrade as
  // well as in a new file.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) AS n FROM hyperframes_brands WHERE id = 'tessarine'"), 1);
}

// The reference is a database made from nothing in the same run, so this test follows the schema
// without a hand-kept copy of it.
TEST(DbLegacy, OldFileUpgradesToTheFreshSchemaKeepingItsRows) {
  TempDir dir;
  auto fresh = fresh_db(dir.path() / "fresh.db");
  make_legacy_db(dir.path() / "old.db");
  auto db = server::get_db(dir.path() / "old.db");
  server::init_db(db);

  auto tables = table_names(db);
  // Retired tables are removed in the upgrade, plugin_registry after its rows have been carried
  // over. Leaving either would also break the shape comparison below.
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "plugin_registry"), 0);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "effect_render_provenance"), 0);
  EXPECT_EQ(schema_shape(db), schema_shape(fresh));
  expect_upgraded_legacy_rows(db);

  // Remembers the counter after the upgrade; a second init_db that repeated a back-fill or a seed
  // would raise it.
  auto changes = db.total_changes();
  server::init_db(db);
  EXPECT_EQ(db.total_changes(), changes);
  EXPECT_EQ(schema_shape(db), schema_shape(fresh));
}

// Simulates a race inside one process by passing a column set that is out of date, as if another
// process had altered the table after it was read.
TEST(DbLegacy, ColumnAddedByAnotherWriterIsTakenAsDone) {
  TempDir dir;
  auto db = fresh_db(dir.path() / "quorvane.db");
  db.exec_script("ALTER TABLE projects DROP COLUMN review_note");
  // What this process read before another one added every column but `review_note`.
  std::set<std::string> stale = {"id", "name"};
  // The set claims that projects has just id and name, so the function tries to add columns that
  // are already there. It has to treat those as done, still add review_note, and leave the set
  // that was passed in up to date.
  ASSERT_NO_THROW(server::detail::add_missing_columns(db, "projects", stale));
  EXPECT_TRUE(stale.count("review_note"));
  EXPECT_TRUE(stale.count("caption_accent"));  // re-read from the catalogue
  // review_note was dropped and added again, so it stands last; any other column here would mean
  // that something was added after it.
  EXPECT_EQ(column_names(db, "projects").back(), "review_note");
  // A failure that is no race still raises: a table that is not there.
  auto bare = server::get_db(dir.path() / "bare.db");
  std::set<std::string> none;
  // The name projects is accepted, so the call gets as far as SQLite, which has no such table in
  // this empty file. The type of the exception separates this from a refused name, which raises
  // std::invalid_argument.
  EXPECT_THROW(server::detail::add_missing_columns(bare, "projects", none), SqliteError);
}

// ALTER TABLE cannot take a bound parameter for the table name, so the name becomes part of the
// SQL text and has to match a fixed list first.
TEST(DbLegacy, OnlyTheUpgradeListReachesAlterTable) {
  TempDir dir;
  auto db = fresh_db(dir.path() / "quorvane.db");
  auto before = schema_shape(db);
  // The entries include a name with extra SQL, a quoted form of a name that is otherwise accepted,
  // the catalogue itself, and settings, which exists but is not on the list.
  for (const std::string table : {"projects; DROP TABLE settings", "\"projects\"", "sqlite_master", "settings", ""}) {
    std::set<std::string> none;
    EXPECT_THROW(server::detail::add_missing_columns(db, table, none), std::invalid_argument) << table;
  }
  EXPECT_EQ(schema_shape(db), before);
}

// Several real processes (this binary started again) upgrade one old file at
// the same moment, as the engine and a render child can.
TEST(DbConcurrent, ProcessesUpgradingOneOldFileTogetherAllSucceed) {
  // This body plays two parts. With the variable set it is a child that upgrades the given file
  // and returns; without it, it is the parent that starts the children and checks the result.
  if (const char* target = std::getenv("Q_DB_UPGRADE_CHILD")) {
    fs::path go = std::getenv("Q_DB_UPGRADE_GO");
    // The children poll for the go file so that they begin close together. The deadline ends the
    // wait if the parent never creates it; a child then upgrades anyway rather than hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(go) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto db = server::get_db(target);
    server::init_db(db);
    // Returning before the parent part keeps a child from starting children of its own. An
    // exception from init_db fails the test in the child, which the parent sees as a nonzero exit
    // code.
    return;
  }
  TempDir dir;
  auto fresh = fresh_db(dir.path() / "fresh.db");
  // This link is how Linux names the running program, so the children run the same build as the
  // parent.
  auto self = fs::read_symlink("/proc/self/exe");
  constexpr int kRounds = 3;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    // A file can be upgraded from the old layout just once, so each round gets its own database
    // and its own go file; a go file left from an earlier round would release the children too
    // early.
    auto target = dir.path() / ("old-" + std::to_string(round) + ".db");
    auto go = dir.path() / ("go-" + std::to_string(round));
    // The old file has to be complete before any child starts, since a child may open it as soon
    // as it is released.
    make_legacy_db(target);
    std::vector<std::unique_ptr<base::ChildProcess>> children;
    for (int i = 0; i < kProcesses; ++i) {
      base::ProcessSpec spec;
      // The filter limits the child to this suite, so it does not run the rest of the tests.
      spec.argv = {self.string(), "--gtest_filter=DbConcurrent.*"};
      spec.env = {{"Q_DB_UPGRADE_CHILD", target.string()}, {"Q_DB_UPGRADE_GO", go.string()}};
      children.push_back(std::make_unique<base::ChildProcess>(spec));
    }
    // Gives the children time to start and reach the polling loop, which makes a real overlap
    // likelier. The result does not depend on it: a child that arrives late finds the go file and
    // goes straight on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The children look at whether the file exists and never read it. The temporary stream closes
    // at the end of the statement.
    std::ofstream(go).put('1');
    for (auto& child : children) {
      std::string output;
      // The output is gathered before the exit code is checked, so that a failure in a child is
      // reported together with what it printed.
      child->pump([&](std::string_view line, bool) { output.append(line).append("\n"); });
      EXPECT_EQ(child->wait(), 0) << output;
    }
    // Checked once the children have ended: the shape must match the fresh one, and the row checks
    // catch links, registry entries or root brands that were inserted twice.
    auto db = server::get_db(target);
    EXPECT_EQ(schema_shape(db), schema_shape(fresh)) << "round " << round;
    expect_upgraded_legacy_rows(db);
  }
}

// ---- where the database is ---------------------------------------------------

TEST(DbPath, EnvironmentThenBootstrapThenDevelopmentDefault) {
  qtest::SavedProcessEnv saved_env;  // the children of later tests need the database
  TempDir dir;
  // Starts from an empty bootstrap configuration, so no assets_dir left by another test can affect
  // the fallbacks.
  pellowin_core::save_bootstrap_config(nlohmann::json::object());

  setenv("QUORVANE_DB_PATH", " relative/x.db", 1);
  // The leading space and the relative form are both kept: the value is neither trimmed nor made
  // absolute.
  EXPECT_EQ(server::resolve_db_path(), fs::path(" relative/x.db"));  // unchanged

  // An empty value counts as unset. With no assets_dir either, the result is the development
  // default below the current folder.
  setenv("QUORVANE_DB_PATH", "", 1);
  EXPECT_EQ(server::resolve_db_path(), fs::current_path() / "data" / "quorvane.db");
  pellowin_core::save_bootstrap_config({{"assets_dir", (dir.path() / "assets").string()}});
  EXPECT_EQ(server::resolve_db_path(), dir.path() / "assets" / "quorvane.db");

  // Removing the variable gives the same answer as leaving it empty, now that the bootstrap
  // configuration names a folder.
  unsetenv("QUORVANE_DB_PATH");
  EXPECT_EQ(server::resolve_db_path(), dir.path() / "assets" / "quorvane.db");
  // Fixed on first use: later changes do not move it.
  auto first = server::DB_PATH();
  setenv("QUORVANE_DB_PATH", (dir.path() / "other.db").c_str(), 1);
  EXPECT_EQ(server::DB_PATH(), first);
  unsetenv("QUORVANE_DB_PATH");
  // The bootstrap configuration is a saved file and not part of the environment, so it is cleared
  // by hand for the tests that follow.
  pellowin_core::save_bootstrap_config(nlohmann::json::object());
}

// Walks down the order of precedence by taking away the winning source at each step, so that every
// result differs from the one before.
TEST(ProjectsDir, EnvironmentThenDatabaseThenBootstrapThenDevelopmentDefault) {
  qtest::SavedProcessEnv saved_env;  // the children of later tests need the database
  TempDir dir;
  pellowin_core::save_bootstrap_config(nlohmann::json::object());
  unsetenv("QUORVANE_DB_PATH");

  setenv("QUORVANE_PROJECTS_DIR", (dir.path() / "p").c_str(), 1);
  // Both variables are set here, which shows that the folder named for projects wins over the one
  // derived from the database.
  setenv("QUORVANE_DB_PATH", (dir.path() / "db" / "q.db").c_str(), 1);
  EXPECT_EQ(server::resolve_projects_dir(), dir.path() / "p");

  setenv("QUORVANE_PROJECTS_DIR", "", 1);  // empty counts as unset
  // The folder is placed beside the database file: for db/q.db the answer is db/quorvane-projects,
  // and the file name itself plays no part.
  EXPECT_EQ(server::resolve_projects_dir(), dir.path() / "db" / "quorvane-projects");

  unsetenv("QUORVANE_DB_PATH");
  EXPECT_EQ(server::resolve_projects_dir(), fs::current_path() / "data" / "quorvane-projects");
  // With both variables out of play the configured assets folder replaces the development default,
  // the same order that resolve_db_path follows.
  pellowin_core::save_bootstrap_config({{"assets_dir", (dir.path() / "assets").string()}});
  EXPECT_EQ(server::resolve_projects_dir(), dir.path() / "assets" / "quorvane-projects");

  unsetenv("QUORVANE_PROJECTS_DIR");
  pellowin_core::save_bootstrap_config(nlohmann::json::object());
}

}  // namespace
