/*
 * Runs the bootstrap config functions against real SQLite and JSON files in temporary folders, so
 * stored rows and file moves are checked as they land on disk. The fixture tests pass their own
 * database and legacy paths to each call. The route and path tests use the process-wide paths
 * instead, which the global at the end sets up during static initialisation. Within a test, later
 * assertions build on what earlier calls stored or moved, so their order matters.
 */
#include "pellowin_core/bootstrap_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/record.h"
#include "base/sqlite.h"
#include "support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pellowin_core;

namespace {

using e2e::TempDir;

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read at once. A failed open is not reported.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class BootstrapConfigTest : public ::testing::Test {
 protected:
  // Must stay declared before `db` and `legacy`: members are initialised in declaration order, and
  // both call dir.path().
  TempDir dir;
  fs::path db = dir.path() / "home" / ".quorvane" / "bootstrap.sqlite3";
  fs::path legacy = dir.path() / "legacy" / "config.json";

  // Only the legacy folder is made, because an ofstream does not create folders. The database
  // folder is left for the code under test to create.
  void SetUp() override { fs::create_directories(legacy.parent_path()); }

  // Selects from the table directly, so a load or save must have created it first.
  std::vector<base::Row> rows() {
    auto c = base::Connection::open(db);
    return c.query("SELECT id, assets_dir FROM bootstrap_config");
  }
};

TEST_F(BootstrapConfigTest, NothingSetReadsEmptyAndWritesNoRow) {
  EXPECT_EQ(load_bootstrap_config(db, legacy), json::object());
  EXPECT_EQ(bootstrap_config_answer(db, legacy).assets_dir, std::nullopt);
  EXPECT_TRUE(fs::exists(db));  // the folder and the empty table are made
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(bootstrap_assets_dir(db, legacy), std::nullopt);
}

TEST_F(BootstrapConfigTest, LegacyFileIsImportedOnceAndArchived) {
  write_file(legacy, R"({"assets_dir": "/media/assets", "other": 1})");
  EXPECT_EQ(load_bootstrap_config(db, legacy), (json{{"assets_dir", "/media/assets"}}));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(legacy.parent_path() / "bak" / "config.json"));
  // An ASSERT, since the next line indexes the first row.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].text("assets_dir"), "/media/assets");

  // A legacy file that turns up later is not imported over the row, but the
  // next save moves it aside under the next free name.
  write_file(legacy, R"({"assets_dir": "/elsewhere"})");
  EXPECT_EQ(load_bootstrap_config(db, legacy), (json{{"assets_dir", "/media/assets"}}));
  EXPECT_TRUE(fs::exists(legacy));
  save_bootstrap_config(json{{"assets_dir", "/media/assets"}}, db, legacy);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(legacy.parent_path() / "bak" / "config.1.json"));
}

TEST_F(BootstrapConfigTest, UnusableLegacyFilesImportAsUnset) {
  const std::vector<std::string> contents = {
      R"({"assets_dir": 5})", R"({"assets_dir": ""})", R"(["/media"])", "{not json", "",
  };
  for (const auto& content : contents) {
    // A fresh folder for each content: a row left by one case would keep the next legacy file from
    // being imported.
    TempDir case_dir;
    auto case_db = case_dir.path() / "b.sqlite3";
    auto case_legacy = case_dir.path() / "config.json";
    write_file(case_legacy, content);
    EXPECT_EQ(load_bootstrap_config(case_db, case_legacy), json::object()) << content;
    EXPECT_FALSE(fs::exists(case_legacy)) << content;
    EXPECT_TRUE(fs::exists(case_dir.path() / "bak" / "config.json")) << content;
    auto c = base::Connection::open(case_db);
    auto row = c.query_one("SELECT assets_dir FROM bootstrap_config WHERE id = 1");
    ASSERT_TRUE(row) << content;
    // The row exists with a NULL folder, which differs from the no-row state of a load that found
    // no legacy file.
    EXPECT_TRUE(row->is_null("assets_dir")) << content;
  }
}

TEST_F(BootstrapConfigTest, ArchiveNeverOverwritesAnEarlierArchive) {
  fs::create_directories(legacy.parent_path() / "bak");
  write_file(legacy.parent_path() / "bak" / "config.json", "first");
  write_file(legacy.parent_path() / "bak" / "config.1.json", "second");
  write_file(legacy, "third");
  // "config.json" and "config.1.json" are taken, so the first free name is "config.2.json".
  auto dest = archive_legacy_config(legacy);
  EXPECT_EQ(dest, legacy.parent_path() / "bak" / "config.2.json");
  std::ifstream in(legacy.parent_path() / "bak" / "config.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
  EXPECT_EQ(archive_legacy_config(legacy), std::nullopt);  // already gone
}

TEST_F(BootstrapConfigTest, SaveStoresOnlyNonEmptyText) {
  const std::vector<std::pair<json, json>> cases = {
      {json{{"assets_dir", "/data/assets"}}, json{{"assets_dir", "/data/assets"}}},
      {json{{"assets_dir", " padded "}}, json{{"assets_dir", " padded "}}},  // stored as received
      {json{{"assets_dir", ""}}, json::object()},
      {json{{"assets_dir", nullptr}}, json::object()},
      {json{{"assets_dir", 7}}, json::object()},
      {json::object(), json::object()},
  };
  for (const auto& [config, expected] : cases) {
    // Storing "/before" first proves that an empty expected result comes from clearing the old
    // value, not from never having had one.
    save_bootstrap_config(json{{"assets_dir", "/before"}}, db, legacy);
    save_bootstrap_config(config, db, legacy);
    EXPECT_EQ(load_bootstrap_config(db, legacy), expected) << config.dump();
    // Clearing empties the column but keeps the single row.
    EXPECT_EQ(rows().size(), 1u);
  }
}

TEST_F(BootstrapConfigTest, PutReplacesClearsOrKeepsTheFolder) {
  auto put = [&](std::optional<std::string> v) { return update_bootstrap_config({v}, db, legacy).assets_dir; };
  EXPECT_EQ(put("/a"), "/a");
  EXPECT_EQ(bootstrap_config_answer(db, legacy).assets_dir, "/a");
  EXPECT_EQ(put(std::nullopt), "/a");  // null or absent keeps the folder
  EXPECT_EQ(put(""), std::nullopt);    // empty text clears it
  EXPECT_EQ(bootstrap_config_answer(db, legacy).assets_dir, std::nullopt);
}

// The route functions use the process's bootstrap paths, which the global
// environment below points into a temporary home.
TEST(BootstrapRoutes, AnswerJsonAndRefuseBadBodies) {
  // Clears the process-wide database first, since no fixture gives this test a fresh one.
  save_bootstrap_config(json::object());
  EXPECT_EQ(get_bootstrap_config_route(), (json{{"assets_dir", nullptr}}));
  EXPECT_EQ(put_bootstrap_config_route(json{{"assets_dir", "/srv/assets"}, {"extra", 1}}),
            (json{{"assets_dir", "/srv/assets"}}));
  EXPECT_EQ(put_bootstrap_config_route(json::object()), (json{{"assets_dir", "/srv/assets"}}));
  EXPECT_EQ(get_bootstrap_config_route(), (json{{"assets_dir", "/srv/assets"}}));

  for (const json& bad : {json{{"assets_dir", 5}}, json::array(), json("text")}) {
    try {
      put_bootstrap_config_route(bad);
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const base::ValidationError& e) {
      EXPECT_EQ(e.errors()[0]["loc"][0], "body") << bad.dump();
    }
  }
  // The three refused bodies left the stored folder as it was.
  EXPECT_EQ(get_bootstrap_config_route(), (json{{"assets_dir", "/srv/assets"}}));
  EXPECT_EQ(put_bootstrap_config_route(json{{"assets_dir", ""}}), (json{{"assets_dir", nullptr}}));
}

TEST(BootstrapPath, EnvironmentElseHomeFolder) {
  // Dereferenced unchecked, so the temporary home must already have set this variable.
  const std::string fixed = *base::env::get("QUORVANE_BOOTSTRAP_DB_PATH");
  const fs::path home = *base::env::get("HOME");
  setenv("QUORVANE_BOOTSTRAP_DB_PATH", "/x/b.sqlite3", 1);
  EXPECT_EQ(resolve_bootstrap_db_path(), "/x/b.sqlite3");
  // An empty value counts as unset and falls back to the home folder.
  setenv("QUORVANE_BOOTSTRAP_DB_PATH", "", 1);
  EXPECT_EQ(resolve_bootstrap_db_path(), home / ".quorvane" / "bootstrap.sqlite3");
  unsetenv("QUORVANE_BOOTSTRAP_DB_PATH");
  EXPECT_EQ(resolve_bootstrap_db_path(), home / ".quorvane" / "bootstrap.sqlite3");
  // Restored for the tests that share this process; the EXPECTs above do not return early, so this
  // line is reached even when one fails.
  setenv("QUORVANE_BOOTSTRAP_DB_PATH", fixed.c_str(), 1);
  EXPECT_EQ(BOOTSTRAP_DB_PATH(), fixed);
  EXPECT_EQ(CONFIG_PATH(), home / ".quorvane" / "config.json");
}

// No test of this binary may read or move the real home folder's files.
[[maybe_unused]] const auto& temporary_home = e2e::use_temporary_home();

}  // namespace
