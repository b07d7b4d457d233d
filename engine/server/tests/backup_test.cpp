/*
 * Exercises backup, restore, project export and project import on real archives in a fresh data
 * folder, partly by calling the backup functions and partly by handing requests to the router's
 * app. A typical test makes an archive, or crafts an odd one with the system's tar, changes the
 * live data, restores or imports, and then compares the status, the wording, the warnings, the
 * files and the database rows. The Backups fixture owns the data root, the database and the app,
 * and Imports adds project exports to it. The environment, the remembered data folders and the
 * pooled database connections belong to the whole process, so setup and teardown reset them in a
 * fixed order. The tar in use must know --transform.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/env_testing.h"
#include "base/files.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "engine_data.h"
#include "pellowin_core/paths.h"
#include "pellowin_core/paths_testing.h"
#include "pellowin_core/settings.h"
#include "server/backup.h"
#include "server/copy_naturalization.h"
#include "server/db.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "server/render_history.h"
#include "server/render_state.h"
#include "server/take_histories.h"
#include "server/tests/fresh_renders.h"
#include "api/backup.h"
#include "support/process_env.h"
#include "tessarine_shared/http_app.h"

namespace {

namespace fs = std::filesystem;
namespace bk = server::backup;
using nlohmann::json;
using tessarine_shared::Request;

// What a request came to. The body is null when the response had none, so a test that expects text
// in it should print the body on failure.
struct Answer {
  int status;
  json body;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed when the statement ends and the
  // caller can read or pack it at once. Binary mode keeps archive bytes as they are.
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file gives a text no test writes, so a comparison fails with a readable value instead
// of an exception.
std::string read_file(const fs::path& path) { return base::read_text(path).value_or("<missing>"); }

base::ProcessResult run(std::vector<std::string> argv, const std::optional<fs::path>& cwd = {}) {
  // The exit code is handed back unchecked; each caller decides what a failure means for it.
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  return base::run_process(spec);
}

// The member names `tar -tzf` reads, in archive order.
std::vector<std::string> tar_list(const fs::path& archive) {
  auto result = run({"tar", "-tzf", archive.string()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  std::vector<std::string> names;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    // tar's own messages start with "tar: " and can be mixed with the names, for instance when it
    // meets a member holding "..". They are dropped here, so a member whose own name started that
    // way would be lost from the list as well.
    if (!line.empty() && line.rfind("tar: ", 0) != 0) names.push_back(line);
  }
  return names;
}

// One member of an archive as `tar -xzOf` gives it.
std::string tar_member(const fs::path& archive, const std::string& member) {
  auto result = run({"tar", "-xzOf", archive.string(), member});
  // A member that is not in the archive makes tar exit with an error, so asking for a wrong name
  // fails here and does not pass as empty content.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The runner gives output line by line, each ended by a newline.
  if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

// A gzip tar made by `tar` from the files of `staging` named in `members`
// (stored as named: -P keeps ".." and roots), after each name in `renames`
// (sed expressions) is applied.
void make_tar(const fs::path& archive, const fs::path& staging, const std::vector<std::string>& members,
              const std::vector<std::string>& renames = {}) {
  std::vector<std::string> argv = {"tar", "-czf", archive.string(), "-P"};
  // A rename lets an archive hold a name that could not be staged as a file. With
  // "s,^dots/,projects/../../," the staged dots/outside/file is stored as
  // projects/../../outside/file.
  for (const auto& expression : renames) argv.push_back("--transform=" + expression);
  argv.insert(argv.end(), members.begin(), members.end());
  fs::create_directories(archive.parent_path());
  // Running inside the staging folder makes the relative names in `members` both the files to read
  // and the names to store.
  auto result = run(argv, staging);
  // A fatal assertion ends only the function it stands in, so after a failure here the calling
  // test goes on, without a usable archive.
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

// Gives each test an empty data root with an initialised database and an app that serves the
// backup routes under /api. Helpers cover the recurring steps: sending a request, changing a
// setting, listing the archive folder and crafting an archive.
class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = server_tests::fresh_data_root();
    fs::create_directories(root_ / "core");
    // Kept before the two changes below, so that what TearDown puts back is the environment from
    // before this test.
    saved_env_.emplace();
    ::setenv("PELLOWIN_DATA_DIR", (root_ / "core").c_str(), 1);
    ::unsetenv("QUORVANE_HOSTED");
    // An earlier test may have fixed the data folder (the archives' home)
    // elsewhere, the code root among them.
    pellowin_core::testing::reread_data_folders();
    // Stops the test if the archive folder is not the one under this test's root. The tests below
    // write junk into that folder and delete from it, so going on with any other folder would
    // touch data that is not theirs.
    ASSERT_EQ(bk::BACKUPS_DIR(), root_ / "core" / "backups");
    auto db = server::get_db();
    // The tests read settings and insert rows straight away, so the tables must exist before the
    // first of them runs.
    server::init_db(db);
    app_.include_router(api::backup_router(renders.queue(), *renders, *renders_), "/api");
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "") const {
    Request r;
    r.method = method;
    // The target is passed in raw form, with its query string and percent escapes, so tests such
    // as the one with "%5C" exercise the decoding and the path guard too.
    tessarine_shared::set_target(r, target);
    r.body = body;
    auto res = app_.handle(r);
    // Parsing is told not to throw: text that is not JSON gives a discarded value, which is no
    // object. Tests that may meet such an answer ask is_object() before they read "detail".
    return {res.status, res.body.empty() ? json() : json::parse(res.body, nullptr, false)};
  }

  void set_setting(const std::string& key, const std::string& text) {
    auto db = server::get_db();
    // The whole settings document is loaded, changed in one key and saved again. The value comes
    // as text and reads back as a number where the setting is one: "1.5" is later compared with
    // 1.5. Values that break a setting's rule are stored as well, which the restore test with
    // speed "0" depends on.
    auto document = pellowin_core::load_settings(db);
    pellowin_core::set_setting(document, key, text);
    pellowin_core::save_settings(db, document);
  }

  std::vector<std::string> backup_names() const {
    std::vector<std::string> names;
    // Every entry is taken, hidden and temporary names included, so comparing the result with an
    // exact list also proves that no leftovers exist. The iterator throws if the folder is
    // missing.
    for (const auto& entry : fs::directory_iterator(bk::BACKUPS_DIR())) names.push_back(entry.path().filename());
    // A directory is read in no particular order, so the names are sorted before anyone compares
    // them.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Writes an archive of `members` of the staging folder `files` into
  // BACKUPS_DIR under `name`, with `manifest` as its last member.
  fs::path crafted(const std::string& name, const std::map<std::string, std::string>& files, const json& manifest,
                   const std::vector<std::string>& renames = {}) {
    // The folder is named after the archive and is not emptied when the same name is crafted
    // again. Files of an earlier round may still lie there, but tar is given only the members
    // named in this call.
    fs::path staging = root_ / ("staging-" + name);
    std::vector<std::string> members;
    // The map yields its names in sorted order, and that is the order of the members in the
    // archive. Tests that care which of two members comes first choose the staged names to suit.
    for (const auto& [member, content] : files) {
      write_file(staging / member, content);
      members.push_back(member);
    }
    // A null manifest leaves the manifest out altogether. A test that needs a broken one passes
    // null here and supplies backup_manifest.json among the ordinary files.
    if (!manifest.is_null()) {
      write_file(staging / bk::MANIFEST_NAME, manifest.dump(2));
      members.push_back(bk::MANIFEST_NAME);
    }
    fs::path archive = bk::BACKUPS_DIR() / name;
    make_tar(archive, staging, members, renames);
    return archive;
  }

  void TearDown() override {
    // Restores and the damaged-database case leave the engine's database as
    // no later test of the process expects it.
    server_tests::fresh_data_root();
    saved_env_.reset();
    // Must come after the environment is put back; read earlier, the folders would stay fixed on
    // this test's root.
    pellowin_core::testing::reread_data_folders();
  }

  // Optional so that SetUp can start the saving and TearDown can end it at a chosen point, between
  // the new data root and the second reading of the folders.
  std::optional<qtest::SavedProcessEnv> saved_env_;
  fs::path root_;
  std::shared_ptr<jobs::hyperframes_status_registry::StatusRegistry> renders_ =
      jobs::hyperframes_status_registry::new_status_registry();
  render_test::FreshRenders renders;
  // Declared last and so destroyed first, before the queue and the registries its router was built
  // from.
  tessarine_shared::HttpApp app_{"test", "0"};
};

TEST_F(Backups, ArchiveHoldsTheDatabaseAndProjectFilesButNoRenderFilesAndEndsWithTheManifest) {
  const fs::path projects = server::PROJECTS_DIR();
  // Of these five files only the asset and p0/b.txt belong in a backup. The log, meta.json and the
  // folder renders/ stand for what rendering leaves behind.
  write_file(projects / "p1" / "assets" / "a.png", "png-bytes");
  write_file(projects / "p1" / "render.log", "log");
  write_file(projects / "p1" / "meta.json", "{}");
  write_file(projects / "p1" / "renders" / "r1" / "render_state.json", "{}");
  write_file(projects / "p0" / "b.txt", "bb");

  auto info = bk::create_backup("config");
  EXPECT_EQ(info.scope, "config");
  EXPECT_TRUE(std::regex_match(info.name, std::regex(R"(config-\d{8}-\d{6}\.tar\.gz)"))) << info.name;
  EXPECT_EQ(info.path, (bk::BACKUPS_DIR() / info.name).string());
  EXPECT_EQ(info.size_bytes, static_cast<int64_t>(fs::file_size(info.path)));

  // The comparison includes the order: the database first, then the project files by path, so p0
  // comes before p1 although it was written last, and the manifest at the end.
  EXPECT_EQ(tar_list(info.path), (std::vector<std::string>{"config/quorvane.db", "projects/p0/b.txt",
                                                           "projects/p1/assets/a.png", "backup_manifest.json"}));
  auto manifest = json::parse(tar_member(info.path, "backup_manifest.json"));
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["scope"], "config");
  EXPECT_EQ(manifest["created_at"], info.created_at);
  EXPECT_TRUE(std::regex_match(info.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << info.created_at;
  ASSERT_EQ(manifest["members"].size(), 2u);
  EXPECT_EQ(manifest["members"][0]["prefix"], "config/quorvane.db");
  EXPECT_EQ(manifest["members"][0]["is_dir"], false);
  EXPECT_EQ(manifest["members"][0]["files"], 1);
  // Two files are counted, "png-bytes" with 9 bytes and "bb" with 2, which makes the 11. The three
  // files left out appear in neither number.
  EXPECT_EQ(manifest["members"][1],
            (json{{"prefix", "projects"}, {"target", projects.string()}, {"is_dir", true}, {"files", 2}, {"bytes", 11}}));
  EXPECT_EQ(manifest["total_files"], 3);
  // The size of the database is not fixed, so it is taken from the manifest's own entry. The total
  // is that size plus the 11 bytes of project files, and the file count is 1 + 2 = 3.
  EXPECT_EQ(manifest["total_bytes"], manifest["members"][0]["bytes"].get<int64_t>() + 11);
  EXPECT_EQ(info.total_files, 3);
  // Nothing but the archive is left in the folder.
  EXPECT_EQ(backup_names(), std::vector<std::string>{info.name});
}

TEST_F(Backups, ACommitStillInTheWriteAheadLogIsInTheBackup) {
  auto options = base::OpenOptions{};
  options.reuse = false;
  auto writer = base::Connection::open(server::DB_PATH(), options);
  // Without automatic checkpoints the commit below stays in the "-wal" file beside the database.
  // The size check after it makes sure of that; otherwise the test would pass even for a backup
  // that copied the main file alone.
  writer.exec_script("PRAGMA wal_autocheckpoint=0");
  auto document = pellowin_core::load_settings(writer);
  document["tts"]["speed"] = 1.7;
  pellowin_core::save_settings(writer, document);
  ASSERT_GT(fs::file_size(server::DB_PATH().string() + "-wal"), 0u);

  auto info = bk::create_backup("config");
  fs::path out = root_ / "extracted";
  fs::create_directories(out);
  ASSERT_EQ(run({"tar", "-xzf", info.path, "-C", out.string()}).exit_code, 0);
  // Only the one database file was extracted, with no log beside it, so the speed 1.7 can be read
  // here only if the backup had brought the logged commit into that file.
  auto copy = base::Connection::open(out / "config" / "quorvane.db", options);
  EXPECT_EQ(pellowin_core::load_settings(copy)["tts"]["speed"], 1.7);
}

TEST_F(Backups, RestoreReplacesTheLiveDataUnderOpenConnectionsAndReportsSettingsWarnings) {
  // Zero breaks the rule for this setting on purpose: the backup then carries a bad value, and the
  // restore has to report it as a warning while still succeeding.
  set_setting("tts.speed", "0");
  const fs::path projects = server::PROJECTS_DIR();
  write_file(projects / "p1" / "assets" / "a.png", "old");
  write_file(projects / "p1" / "render.log", "kept log");
  auto backup = bk::create_backup("config");

  // From here on the live data differs from the backup in a setting, a changed file and an added
  // file, so each can be checked by itself after the restore.
  set_setting("tts.speed", "1.5");
  write_file(projects / "p1" / "assets" / "a.png", "new");
  write_file(projects / "p1" / "assets" / "later.png", "later");
  auto options = base::OpenOptions{};
  options.reuse = false;
  // A connection that is open across the restore. It reads once before it, so afterwards it must
  // notice that the content of the database has changed.
  auto other = base::Connection::open(server::DB_PATH(), options);
  ASSERT_EQ(pellowin_core::load_settings(other)["tts"]["speed"], 1.5);

  auto got = call("POST", "/api/backups/" + backup.name + "/restore");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  EXPECT_EQ(got.body["name"], backup.name);
  EXPECT_EQ(got.body["scope"], "config");
  // The database and a.png. The log is on disk but was never in the archive, and so is not
  // counted.
  EXPECT_EQ(got.body["restored_files"], 2);
  ASSERT_TRUE(got.body["pre_restore_snapshot"].is_string());
  const std::string snapshot = got.body["pre_restore_snapshot"];
  EXPECT_TRUE(std::regex_match(snapshot, std::regex(R"(pre-restore-config-\d{8}-\d{6}\.tar\.gz)"))) << snapshot;
  EXPECT_NE(std::find(got.body["warnings"].begin(), got.body["warnings"].end(), "tts.speed must be greater than 0."),
            got.body["warnings"].end())
      << got.body["warnings"].dump();

  // Every connection sees the restored data, and the engine keeps writing.
  EXPECT_EQ(pellowin_core::load_settings(other)["tts"]["speed"], 0);
  auto fresh = server::get_db();
  EXPECT_EQ(pellowin_core::load_settings(fresh)["tts"]["speed"], 0);
  // A write through a new connection must reach the older one as well. If the restore had put a
  // new file in the place of the old one, `other` would still be reading the old file and would
  // miss this value.
  set_setting("tts.speed", "1.2");
  EXPECT_EQ(pellowin_core::load_settings(other)["tts"]["speed"], 1.2);
  // An overlay: restored files back, newer files and render files kept.
  EXPECT_EQ(read_file(projects / "p1" / "assets" / "a.png"), "old");
  EXPECT_EQ(read_file(projects / "p1" / "assets" / "later.png"), "later");
  EXPECT_EQ(read_file(projects / "p1" / "render.log"), "kept log");
  // The snapshot holds the state before the restore.
  EXPECT_EQ(tar_member(bk::BACKUPS_DIR() / snapshot, "projects/p1/assets/a.png"), "new");
  auto listed = call("GET", "/api/backups");
  // The backup itself and the snapshot that the restore took.
  ASSERT_EQ(listed.body.size(), 2u);
  // The listing leaves the path empty, whereas the answer to creating a backup does give it.
  EXPECT_EQ(listed.body[0]["path"], "");
}

TEST_F(Backups, ArchivesMadeInTheSameSecondKeepDistinctNames) {
  // A fixed clock makes the time in both names equal, so the second archive has to find another
  // name.
  base::env::testing::ScopedClock clock([] { return 1797000000.0; });
  auto first = bk::create_backup("config");
  auto second = bk::create_backup("config");
  EXPECT_NE(first.name, second.name);
  // The 7 characters cut off are ".tar.gz"; the counter goes between the time and that suffix.
  EXPECT_EQ(second.name, first.name.substr(0, first.name.size() - 7) + "-1.tar.gz");
  auto listed = bk::list_backups();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].created_at, listed[1].created_at);

  // Started together on two threads.
  std::vector<std::string> names(2);
  // Both threads meet the same names already taken at the same fixed time. If looking for a free
  // name and claiming it were separate steps, the two could settle on one name and one archive
  // would overwrite the other. Two distinct names and a total of 2 + 2 = 4 archives rule that out.
  std::thread a([&] { names[0] = bk::create_backup("config").name; });
  std::thread b([&] { names[1] = bk::create_backup("config").name; });
  a.join();
  b.join();
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(bk::list_backups().size(), 4u);
}

TEST_F(Backups, ListingLeavesOutUnreadableAndUnfinishedArchivesNewestFirst) {
  // The archives are made in a different order from the one their manifests claim, so the expected
  // list can only come from created_at: January 2026, June 2025, January 2025.
  crafted("old.tar.gz", {}, {{"scope", "config"}, {"created_at", "2025-01-01T00:00:00"}, {"total_files", 3}});
  crafted("new.tar.gz", {}, {{"scope", "project"}, {"created_at", "2026-01-01T00:00:00"}});
  crafted("bare.tar.gz", {}, {{"created_at", "2025-06-01T00:00:00"}});
  crafted("nomanifest.tar.gz", {{"a.txt", "a"}}, nullptr);
  write_file(bk::BACKUPS_DIR() / "junk.tar.gz", "not gzip");
  write_file(bk::BACKUPS_DIR() / "notes.txt", "x");
  // A copy of a readable archive, so nothing but its name, which starts with ".tmp-", can keep it
  // out of the list.
  fs::copy_file(bk::BACKUPS_DIR() / "old.tar.gz", bk::BACKUPS_DIR() / ".tmp-0123.tar.gz");

  auto got = call("GET", "/api/backups");
  ASSERT_EQ(got.status, 200);
  std::vector<std::string> names;
  for (const auto& item : got.body) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"new.tar.gz", "bare.tar.gz", "old.tar.gz"}));
  // A manifest without a scope or a file count is still listed, with "unknown" and 0 in their
  // place. The size comes from the file itself.
  EXPECT_EQ(got.body[1]["scope"], "unknown");
  EXPECT_EQ(got.body[1]["total_files"], 0);
  EXPECT_EQ(got.body[2]["total_files"], 3);
  EXPECT_EQ(got.body[2]["size_bytes"], static_cast<int64_t>(fs::file_size(bk::BACKUPS_DIR() / "old.tar.gz")));
}

TEST_F(Backups, NamesAndScopesAreCheckedBeforeAnyWork) {
  crafted("nomanifest.tar.gz", {{"a.txt", "a"}}, nullptr);
  write_file(bk::BACKUPS_DIR() / "junk.tar.gz", "not gzip");
  // Random bytes hardly compress, so the archive stays large and cutting it in half lands in the
  // middle of the member's data. That gives a start that reads well and an end that is missing.
  const std::string whole = read_file(crafted("whole.tar.gz", {{"projects/p1/a.txt", base::random_bytes(200000)}},
                                              {{"scope", "config"}}));
  write_file(bk::BACKUPS_DIR() / "truncated.tar.gz", whole.substr(0, whole.size() / 2));
  write_file(bk::BACKUPS_DIR() / "empty.tar.gz", "");
  // An empty zip archive: its end-of-directory record alone.
  write_file(bk::BACKUPS_DIR() / "zipped.tar.gz", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // The intact archive was needed only as the source of the cut one; it goes so that the list of
  // names at the end is exact.
  fs::remove(bk::BACKUPS_DIR() / "whole.tar.gz");
  // Junk, a cut archive and a zip under the wrong name all get the same sentence, so the answer
  // does not depend on which step of reading failed.
  const auto unreadable = [](const std::string& name) {
    return "Backup '" + name + "' cannot be read: it is damaged, truncated or not a .tar.gz archive.";
  };
  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;
  };
  // The form of the name is judged before the disk is looked at: "x.zip" is invalid whether or not
  // it exists, while the well-formed "y.tar.gz" is merely not found. Where the detail is empty
  // only the status is checked.
  const std::vector<Case> cases = {
      {"POST", "/api/backups/x.zip/restore", "", 400, "Invalid backup name: 'x.zip'"},
      {"DELETE", "/api/backups/x.zip", "", 400, "Invalid backup name: 'x.zip'"},
      // The router's guard refuses separators in a path parameter before
      // the handler runs.
      {"DELETE", "/api/backups/a%5Cb.tar.gz", "", 404, "Not Found"},
      {"POST", "/api/backups/y.tar.gz/restore", "", 404, "Backup not found: y.tar.gz"},
      {"DELETE", "/api/backups/y.tar.gz", "", 404, "Backup not found: y.tar.gz"},
      {"DELETE", "/api/backups/..", "", 404, "Not Found"},
      {"POST", "/api/backups/nomanifest.tar.gz/restore", "", 400,
       "Backup is missing backup_manifest.json: nomanifest.tar.gz"},
      {"POST", "/api/backups/junk.tar.gz/restore", "", 400, unreadable("junk.tar.gz")},
      {"POST", "/api/backups/truncated.tar.gz/restore", "", 400, unreadable("truncated.tar.gz")},
      {"POST", "/api/backups/zipped.tar.gz/restore", "", 400, unreadable("zipped.tar.gz")},
      {"POST", "/api/backups/empty.tar.gz/restore", "", 400, ""},
      {"POST", "/api/backups", R"({"scope": "projects"})", 422, ""},
  };
  for (const auto& c : cases) {
    auto got = call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target << " " << got.body.dump();
    if (!c.detail.empty()) EXPECT_EQ(got.body["detail"], c.detail) << c.target;
  }
  // These names call the function directly because the router answers 404 for separators before
  // any handler runs, which would leave the function's own check untried.
  for (const std::string bad : {"a\\b.tar.gz", "../x.tar.gz", "x.tar", ".."}) {
    try {
      bk::delete_backup(bad);
      ADD_FAILURE() << bad;
    } catch (const bk::BackupValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid backup name: '" + bad + "'");
    }
  }
  // Nothing was snapshotted by the refused restores.
  EXPECT_EQ(backup_names(), (std::vector<std::string>{"empty.tar.gz", "junk.tar.gz", "nomanifest.tar.gz",
                                                      "truncated.tar.gz", "zipped.tar.gz"}));
  EXPECT_FALSE(fs::exists(server::PROJECTS_DIR() / "p1"));
}

TEST_F(Backups, CreateAndDeleteThroughTheApi) {
  auto made = call("POST", "/api/backups", R"({"scope": "config"})");
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const std::string name = made.body["name"];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(config-\d{8}-\d{6}\.tar\.gz)"))) << name;
  EXPECT_EQ(made.body["path"], (bk::BACKUPS_DIR() / name).string());
  auto gone = call("DELETE", "/api/backups/" + name);
  EXPECT_EQ(gone.status, 200);
  // The whole body is compared, so an extra field in the answer would fail here too.
  EXPECT_EQ(gone.body, (json{{"ok", true}, {"deleted", name}}));
  EXPECT_FALSE(fs::exists(bk::BACKUPS_DIR() / name));
}

TEST_F(Backups, RestoreWritesOnlyInsideTodaysTargets) {
  const fs::path outside = root_ / "outside";
  // The targets written in the manifest point outside the data folder. A restore has to ignore
  // them and use the folders that the engine has today.
  json manifest = {{"version", 1},
                   {"scope", "config"},
                   {"members",
                    {{{"prefix", "projects"}, {"target", (outside / "projects").string()}, {"is_dir", true}},
                     {{"prefix", "elsewhere"}, {"target", outside.string()}, {"is_dir", true}}}}};
  // Four members, one of them legitimate. "dots" becomes a name that climbs out with "..",
  // "elsewhere" is a folder that only the manifest vouches for, and "projectsX" begins with the
  // letters of "projects" without lying in that folder.
  crafted("evil.tar.gz",
          {{"projects/p9/x.txt", "x"}, {"dots/outside/file", "escaped"}, {"elsewhere/file", "other"},
           {"projectsX/file", "near"}},
          manifest, {"s,^dots/,projects/../../,"});
  // Checks that tar really stored the climbing name; had it been tidied, the test would prove
  // nothing. It is the first member because "dots" sorts before the others.
  ASSERT_EQ(tar_list(bk::BACKUPS_DIR() / "evil.tar.gz")[0], "projects/../../outside/file");

  auto result = bk::restore_backup("evil.tar.gz", renders.queue(), *renders);
  EXPECT_EQ(result.restored_files, 1);
  EXPECT_EQ(read_file(server::PROJECTS_DIR() / "p9" / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(outside));
  // After the prefix is removed, "../../outside/file" resolves to two levels above the projects
  // folder. The lines around it look at the manifest's target and at one level up.
  EXPECT_FALSE(fs::exists(server::PROJECTS_DIR().parent_path().parent_path() / "outside"));
  EXPECT_FALSE(fs::exists(server::PROJECTS_DIR() / ".." / "outside"));
  EXPECT_TRUE(result.pre_restore_snapshot.has_value());
}

// No restore writes through a link below the projects folder, wherever it
// leads: out of the data folder or into another project. The files it kept
// out are named.
TEST_F(Backups, RestoreWritesThroughNoLinkBelowTheProjectsFolder) {
  const fs::path projects = server::PROJECTS_DIR();
  const fs::path outside = root_ / "outside";
  struct Case {
    std::string name;
    // Run inside the loop once the folders are ready, not when the table is built. The lambdas use
    // `projects` and `outside` by reference.
    std::function<void()> arrange;
    std::string warning;
    fs::path not_written;
  };
  const std::vector<Case> cases = {
      {"a project folder linked out of the data folder",
       [&] { fs::create_directory_symlink(outside, projects / "p1"); },
       "Not restored: 1 file under p1 in the projects folder, which is a link; a restore never writes through a link.",
       outside / "assets" / "a.png"},
      {"an assets folder linked into another project",
       [&] {
         fs::create_directories(projects / "p1");
         fs::create_directory_symlink(projects / "p2" / "assets", projects / "p1" / "assets");
       },
       "Not restored: 1 file under p1/assets in the projects folder, which is a link; a restore never writes "
       "through a link.",
       projects / "p2" / "assets" / "a.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A link met here is removed as a link, without touching what it leads to. The link targets
    // are then made again before arrange() runs: with its target in place a write through the link
    // would succeed, so its absence later is the work of the restore and not of a missing folder.
    fs::remove_all(projects);
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directories(projects / "p2" / "assets");
    c.arrange();
    crafted("link.tar.gz", {{"projects/p1/assets/a.png", "x"}, {"projects/p2/kept.txt", "kept"}},
            {{"scope", "config"}, {"members", {{{"prefix", "projects"}, {"is_dir", true}}}}});
    auto got = call("POST", "/api/backups/link.tar.gz/restore");
    ASSERT_EQ(got.status, 200) << got.body.dump();
    // Only p2/kept.txt. The file behind the link is skipped with a warning, and the rest of the
    // archive is still restored.
    EXPECT_EQ(got.body["restored_files"], 1);
    EXPECT_EQ(read_file(projects / "p2" / "kept.txt"), "kept");
    EXPECT_FALSE(fs::exists(c.not_written));
    EXPECT_NE(std::find(got.body["warnings"].begin(), got.body["warnings"].end(), c.warning),
              got.body["warnings"].end())
        << got.body["warnings"].dump();
  }

  // A project made since the backup whose folder is a link out of the data
  // folder is kept in the list, and nothing is made through its link.
  fs::remove_all(projects);
  fs::remove_all(outside);
  fs::create_directories(outside);
  // Taken while there are no projects, so the project made next exists only in the live database
  // and the restore has to carry its row over.
  auto backup = bk::create_backup("config");
  server::models::CreateProjectRequest request;
  request.name = "Linked";
  const std::string id = server::projects::create_project(request).meta.id;
  fs::remove_all(projects / id);
  fs::create_directory_symlink(outside, projects / id);
  auto got = call("POST", "/api/backups/" + backup.name + "/restore");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  EXPECT_EQ(server::projects::load_project(id).meta.name, "Linked");
  // Counts the entries of the folder behind the link; not even an empty subfolder may have been
  // made there.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 0);
}

// A project made since the backup comes back as it was, not as an import:
// its render status, latest output, archived renders and takes stay with it,
// as its files stay in its folder.
TEST_F(Backups, ARestoreKeepsTheRowsOfAProjectMadeSinceTheBackup) {
  // The backup comes first, so that everything written below is unknown to it.
  auto backup = bk::create_backup("config");
  server::models::CreateProjectRequest request;
  request.name = "Newer";
  const std::string id = server::projects::create_project(request).meta.id;
  const fs::path folder = server::PROJECTS_DIR() / id;
  write_file(folder / "renders" / "default" / "take.mp4", "video");
  write_file(folder / "work" / "s1.mp4", "scene");
  // From here on each call records something of a different kind: a failed render, a scene's take,
  // a render state, a status with a thumbnail, a track link and a text revision. A kind that the
  // restore forgot to carry over would show up in one of the comparisons at the end.
  server::render_history::record_render_failure(id, "no voice");
  ASSERT_TRUE(server::projects::record_scene_render(id, "s1", folder / "work" / "s1.mp4"));
  server::models::RenderStatus state;
  state.project_id = id;
  state.status = "done";
  state.output_path = (folder / "renders" / "default" / "take.mp4").string();
  server::save_render_state(state);
  server::projects::set_render_status(id, "done", std::nullopt, "thumb.jpg");
  server::projects::set_review_status(id, {"reviewed", true, std::optional<std::string>("check the outro")});
  server::projects::link_track_to_project("track-1", id);
  server::copy_naturalization::persist_revisions(
      id, {{{"id", "s1"}, {"original_text", "Old line"}, {"applied_text", "New line"}}});
  // Loaded only after all those changes, as the picture that the restore has to reproduce.
  const auto before = server::projects::load_project(id);

  auto got = call("POST", "/api/backups/" + backup.name + "/restore");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  // An empty list, because nothing of the project had to be dropped or altered to bring it back.
  EXPECT_EQ(got.body["warnings"], json::array()) << got.body.dump();
  const auto after = server::projects::load_project(id);
  // Comparing the two dumps covers what the loaded project itself shows. The checks after it ask
  // for the render history, the scene takes, the output, the tracks and the revisions through
  // their own functions.
  EXPECT_EQ(base::dump(after), base::dump(before));
  EXPECT_EQ(after.meta.render_status, "done");
  EXPECT_EQ(server::render_history::list_renders(id).size(), 1u);
  EXPECT_EQ(server::projects::list_scene_render_history(id, "s1").size(), 1u);
  EXPECT_EQ(server::projects::get_output_path(id), folder / "renders" / "default" / "take.mp4");
  EXPECT_EQ(server::projects::list_tracks_for_project(id), std::vector<std::string>{"track-1"});
  const auto revisions = server::copy_naturalization::list_revisions(id);
  ASSERT_EQ(revisions.size(), 1u);
  // The same field is written as applied_text and listed as appliedText.
  EXPECT_EQ(revisions[0]["appliedText"], "New line") << revisions[0].dump();
}

// Rows planted in the live database under ids that can name no project
// folder are named and left out, never copied into the restored database.
TEST_F(Backups, ARestoreLeavesOutPlantedRowsWhoseIdsNameNoProject) {
  auto backup = bk::create_backup("config");
  // Each id comes with the text that may be shown for it: quoted, with control characters as
  // escapes, and cut after 60 characters with an ellipsis. The four are listed in byte order ("."
  // before "a", then line break, escape and "a" in second place), because the warnings are
  // expected in that order.
  const std::vector<std::pair<std::string, std::string>> planted = {
      {"../climb", "\"../climb\""},
      {"a\nb", "\"a\\nb\""},
      {"a\x1b[2Jb", "\"a\\u001b[2Jb\""},
      {std::string(300, 'a'), "\"" + std::string(60, 'a') + "\u2026\""},
  };
  {
    auto db = server::get_db();
    for (const auto& [id, shown] : planted) {
      // Inserted by SQL, since a project made in the usual way gets its id from the engine.
      db.execute("INSERT INTO projects (id, name, created_at, scenes) VALUES (?, 'Planted', '2026-01-01', '[]')", {id});
      db.execute("INSERT INTO render_state (project_id, status) VALUES (?, 'done')", {id});
    }
  }
  auto got = call("POST", "/api/backups/" + backup.name + "/restore");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  // Named in id order, as the rows are read.
  json expected = json::array();
  for (const auto& [id, shown] : planted)
    expected.push_back("Project row " + shown + " was left out of the restored list: its id cannot name a project folder.");
  EXPECT_EQ(got.body["warnings"], expected) << got.body.dump();
  auto db = server::get_db();
  for (const auto& [id, shown] : planted) {
    // Neither table may keep a trace: a render state left behind without its project would be as
    // wrong as the project row.
    EXPECT_FALSE(db.query_one("SELECT 1 FROM projects WHERE id = ?", {id})) << shown;
    EXPECT_FALSE(db.query_one("SELECT 1 FROM render_state WHERE project_id = ?", {id})) << shown;
  }
}

TEST_F(Backups, AProjectExportIsRefusedBeforeAnySnapshot) {
  crafted("project-p1-20260101-000000.tar.gz", {{"project/p1/project_data.json", "{}"}},
          {{"scope", "project"}, {"project_id", "p1"}});
  auto got = call("POST", "/api/backups/project-p1-20260101-000000.tar.gz/restore");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body["detail"], "Backup 'project-p1-20260101-000000.tar.gz' is a project export; import it instead.");
  // Still only the export itself. A snapshot taken before the scope was looked at would lie beside
  // it as a second archive.
  EXPECT_EQ(backup_names(), std::vector<std::string>{"project-p1-20260101-000000.tar.gz"});
}

// The bytes of an SQLite file made by `fill` on a fresh connection.
std::string sqlite_file(const fs::path& path, const std::function<void(base::Connection&)>& fill) {
  {
    // Without a write-ahead log everything that `fill` commits goes into the one file, which is
    // all that gets read.
    base::OpenOptions options;
    options.wal = false;
    options.reuse = false;
    auto db = base::Connection::open(path, options);
    fill(db);
  }
  // Read after the block above has closed the connection, so the bytes are those of a finished
  // database.
  return read_file(path);
}

// The CREATE TABLE text of `table` in a database the engine made at `path`.
std::string engine_table_sql(const fs::path& path, const std::string& table) {
  base::OpenOptions options;
  options.wal = false;
  options.reuse = false;
  auto db = base::Connection::open(path, options);
  server::init_db(db);
  // SQLite keeps the text of each table's creation and amends it when a column is added later, so
  // this is the table as the engine has it now. The callers edit that text to make older and newer
  // variants. An unknown table gives an empty text.
  auto row = db.query_one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  return row ? row->text("sql").value_or("") : "";
}

// An engine database whose first pages (the schema) read well and whose
// later pages, holding project rows, are overwritten with garbage.
std::string damaged_engine_database(const fs::path& path) {
  std::string bytes = sqlite_file(path, [](base::Connection& db) {
    server::init_db(db);
    // 300 names of 1500 characters make at least 450,000 bytes, well over the 40 pages of 4096
    // bytes (163,840) asked for below. The rows therefore fill many pages far behind the schema.
    for (int i = 0; i < 300; ++i)
      db.execute("INSERT INTO projects (id, name, created_at, scenes) VALUES (?, ?, '2026-01-01', '[]')",
                 {"p" + std::to_string(i), std::string(1500, 'n')});
  });
  const std::size_t page = 4096;
  EXPECT_GT(bytes.size(), page * 40);
  // Ten pages are overwritten, from twenty to ten pages before the end. The start of the file,
  // which holds the schema, stays as it was.
  for (std::size_t at = bytes.size() - page * 20; at < bytes.size() - page * 10; ++at) bytes[at] = '\xA5';
  return bytes;
}

TEST_F(Backups, ADatabaseThatIsDamagedOrNotTheEnginesIsRefusedBeforeAnythingIsTouched) {
  const std::string damaged = damaged_engine_database(root_ / "damaged.db");
  // Its schema still reads, which is all an opening check would see.
  {
    base::OpenOptions options;
    options.reuse = false;
    options.wal = false;
    write_file(root_ / "probe.db", damaged);
    auto db = base::Connection::open(root_ / "probe.db", options);
    EXPECT_NO_THROW(db.query("SELECT count(*) FROM sqlite_master"));
  }
  // A sound SQLite file that has nothing to do with the engine: its pages pass any damage check,
  // so it must be refused for its missing table.
  const std::string foreign = sqlite_file(root_ / "foreign.db", [](base::Connection& db) {
    db.exec_script("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('hi');");
  });
  // The four columns an opening check would look at, and nothing else.
  const std::string lookalike = sqlite_file(root_ / "lookalike.db", [](base::Connection& db) {
    db.exec_script("CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, created_at TEXT, scenes TEXT);"
                   "INSERT INTO projects VALUES ('p1', 'P', '2026-01-01', '[]');");
  });
  // A later engine's database: a projects column every new row must fill.
  const std::string newer = sqlite_file(root_ / "newer.db", [&](base::Connection& db) {
    std::string create = engine_table_sql(root_ / "reference.db", "projects");
    // The new column goes in front of the last closing bracket of the statement. It is required
    // and has no default, so this engine, which does not know it, could never add a project.
    create.insert(create.rfind(')'), ", tenant TEXT NOT NULL");
    db.exec_script(create);
    // Run after the changed table exists, so that the other tables are the engine's own and the
    // projects table is the only one that differs.
    server::init_db(db);
  });
  struct Case {
    std::string name, database, detail;
  };
  const std::vector<Case> cases = {
      {"damaged", damaged, "is damaged"},
      {"foreign", foreign, "is not a Quorvane database (it has no projects table)"},
      {"notadb", "this is no database", "is damaged or is no database (file is not a database)"},
      {"lookalike", lookalike, "is not a complete Quorvane database ("},
      {"newer", newer,
       "comes from a newer Quorvane: its table projects has the column tenant, which every new row must fill "
       "and this engine does not know."},
  };
  // A value that none of the crafted databases holds, used to recognise the live database after
  // each refusal.
  set_setting("tts.speed", "1.4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = c.name + ".tar.gz";
    // A project file travels with every bad database. If files were written before the database
    // had been checked, p1/a.txt would be left behind.
    crafted(archive, {{"config/quorvane.db", c.database}, {"projects/p1/a.txt", "a"}},
            {{"scope", "config"},
             {"members",
              {{{"prefix", "config/quorvane.db"}, {"is_dir", false}}, {{"prefix", "projects"}, {"is_dir", true}}}}});
    auto got = call("POST", "/api/backups/" + archive + "/restore");
    EXPECT_EQ(got.status, 422) << got.body.dump();
    const std::string detail = got.body.is_object() ? got.body.value("detail", "") : "";
    // The detail has to begin with this sentence; what follows it, such as the list of what is
    // lacking, is left open.
    EXPECT_EQ(detail.rfind("Backup '" + archive + "' cannot be restored: its database " + c.detail, 0), 0u) << detail;
    EXPECT_NE(detail.find("Nothing was restored."), std::string::npos) << detail;
    // The live database answers as before, and nothing else was written.
    auto db = server::get_db();
    EXPECT_EQ(pellowin_core::load_settings(db)["tts"]["speed"], 1.4);
    EXPECT_NO_THROW(server::projects::list_projects());
    EXPECT_FALSE(fs::exists(server::PROJECTS_DIR() / "p1" / "a.txt"));
  }
  // The checks on the database come before the snapshot, so a refused archive adds none to the
  // folder.
  for (const auto& name : backup_names()) EXPECT_EQ(name.rfind("pre-restore-", 0), std::string::npos) << name;
  // No temporary copy is left beside the database.
  for (const auto& entry : fs::directory_iterator(server::DB_PATH().parent_path())) {
    // The restore's working copies carry names that start with ".restore-" and stand beside the
    // live database. Refusals have to clear them away as success does.
    EXPECT_EQ(entry.path().filename().string().rfind(".restore-", 0), std::string::npos) << entry.path();
  }
}

TEST_F(Backups, ADatabaseOfAnOlderEngineOrWithHarmlessAdditionsIsRestored) {
  // An older engine's projects table lacks a column the upgrade adds; a later
  // one may hold a table and columns this engine never reads or fills.
  const std::string database = sqlite_file(root_ / "older.db", [&](base::Connection& db) {
    std::string create = engine_table_sql(root_ / "reference.db", "projects");
    // The upgrade added the column with its name quoted or not.
    std::string added = ", \"review_note\" TEXT";
    if (create.find(added) == std::string::npos) added = ", review_note TEXT";
    const std::size_t column = create.find(added);
    // Guards the cut below, which would be out of range if the column were not found. It leaves
    // only this lambda, not the test.
    ASSERT_NE(column, std::string::npos) << create;
    create.erase(column, added.size());
    // Two columns that the engine does not know but that a new row need not fill: one may be null
    // and the other has a default. That is the difference from the newer database that is refused
    // for its required column.
    create.insert(create.rfind(')'), ", tenant TEXT, region TEXT NOT NULL DEFAULT 'eu'");
    db.exec_script(create);
    server::init_db(db);
    db.exec_script("CREATE TABLE later_things (id TEXT NOT NULL)");
  });
  crafted("older.tar.gz", {{"config/quorvane.db", database}},
          {{"scope", "config"}, {"members", {{{"prefix", "config/quorvane.db"}, {"is_dir", false}}}}});
  auto got = call("POST", "/api/backups/older.tar.gz/restore");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  // The restored database has to do more than open. Making a project inserts a row into the
  // altered table without naming the unknown columns.
  server::models::CreateProjectRequest request;
  request.name = "After";
  const std::string id = server::projects::create_project(request).meta.id;
  EXPECT_EQ(server::projects::load_project(id).meta.name, "After");
}

TEST_F(Backups, OnlyTheConfigScopeIsRestored) {
  set_setting("tts.speed", "1.4");
  auto good = bk::create_backup("config");
  fs::path staging = root_ / "scoped";
  fs::create_directories(staging);
  ASSERT_EQ(run({"tar", "-xzf", good.path, "-C", staging.string()}).exit_code, 0);
  // The database of a good backup is reused in every case below, so a refusal can only be due to
  // the scope.
  const std::string database = read_file(staging / "config" / "quorvane.db");
  // Differs from the 1.4 in the archives, so a restore that went ahead would be seen in the last
  // checks.
  set_setting("tts.speed", "1.1");
  struct Case {
    std::string name;
    json scope;  // null: the manifest has none
    std::string detail;
  };
  // The scope has to be exactly "config": other letter case and longer words are refused by name,
  // while a missing scope and one that is not text both count as none.
  const std::vector<Case> cases = {
      {"none", nullptr, "names no scope"},
      {"capital", "Config", "has the scope 'Config'"},
      {"long", "configuration", "has the scope 'configuration'"},
      {"number", 1, "names no scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json manifest = {
        {"members",
         {{{"prefix", "config/quorvane.db"}, {"is_dir", false}}, {{"prefix", "projects"}, {"is_dir", true}}}}};
    // Null means that the key is absent, not that it is present with a null value.
    if (!c.scope.is_null()) manifest["scope"] = c.scope;
    const std::string archive = c.name + ".tar.gz";
    crafted(archive, {{"config/quorvane.db", database}, {"projects/p1/a.txt", "a"}}, manifest);
    auto got = call("POST", "/api/backups/" + archive + "/restore");
    EXPECT_EQ(got.status, 400) << got.body.dump();
    EXPECT_EQ(got.body["detail"], "Backup '" + archive + "' " + c.detail +
                                      "; only configuration backups (scope \"config\") can be restored.");
  }
  auto db = server::get_db();
  EXPECT_EQ(pellowin_core::load_settings(db)["tts"]["speed"], 1.1);
  EXPECT_FALSE(fs::exists(server::PROJECTS_DIR() / "p1" / "a.txt"));
  for (const auto& name : backup_names()) EXPECT_EQ(name.rfind("pre-restore-", 0), std::string::npos) << name;
}

TEST_F(Backups, ARestoreReplacesTheQueueAndScheduleTheEngineHoldsAndWaitsForRenders) {
  namespace qr = server::queue_runtime;
  auto& queue = renders.queue();
  int fired = 0;
  // Both this callback and the one given to the schedule count their calls. A restore may replace
  // the queue and set the schedule again, but it must not start a batch; the count is still 0 at
  // the end.
  queue.startup([&fired] { ++fired; });
  const qr::Job kept = qr::new_job("project", {{"project_id", "kept"}});
  ASSERT_TRUE(queue.clear());
  queue.add({}, {kept});
  queue.set_schedule("07:30", 7, 30, [&fired] { ++fired; });
  auto backup = bk::create_backup("config");
  ASSERT_TRUE(queue.clear());
  // Now the live queue differs from the backup in its jobs and in having no schedule, so both must
  // change back.
  queue.add({}, {qr::new_job("project", {{"project_id", "later-1"}}), qr::new_job("music", {{"track_id", "t"}})});
  queue.cancel_schedule();

  // While a batch runs, nothing is touched.
  ASSERT_EQ(queue.claim_run([] { return false; }).outcome, qr::Claim::claimed);
  auto busy = call("POST", "/api/backups/" + backup.name + "/restore");
  queue.end_run();
  EXPECT_EQ(busy.status, 409) << busy.body.dump();
  EXPECT_EQ(busy.body["detail"], "A render or the batch queue is running; stop it before restoring a backup.");
  // The refusal comes before the snapshot, so the folder holds nothing but the backup.
  EXPECT_EQ(backup_names(), std::vector<std::string>{backup.name});

  auto got = call("POST", "/api/backups/" + backup.name + "/restore");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  {
    // Looks at the queue in memory, not at the table: replacing the database alone would leave the
    // engine working on its old jobs.
    const auto restored = queue.snapshot();
    ASSERT_EQ(restored.entries.size(), 1u);
    EXPECT_EQ(restored.entries[0]["id"], kept["id"]);
    EXPECT_EQ(restored.scheduled_at, "07:30");
    // The time is not just shown but also armed in the scheduler.
    EXPECT_TRUE(queue.scheduler().next_run(qr::BATCH_JOB_ID).has_value());
    // The next save keeps the restored rows.
    queue.save();
  }
  auto db = server::get_db();
  // Read after the save above. Had the queue kept its old jobs in memory, that save would have
  // written them over the restored row.
  auto rows = db.query("SELECT id FROM render_jobs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("id"), kept["id"].get<std::string>());

  // A backup with an empty queue and no schedule empties both.
  ASSERT_TRUE(queue.clear());
  queue.cancel_schedule();
  auto empty = bk::create_backup("config");
  // The other direction: jobs and a schedule exist now and the backup has neither, so the restore
  // has to remove them.
  queue.add({}, {kept});
  queue.set_schedule("08:00", 8, 0, [] {});
  ASSERT_EQ(call("POST", "/api/backups/" + empty.name + "/restore").status, 200);
  const auto emptied = queue.snapshot();
  EXPECT_TRUE(emptied.entries.empty());
  EXPECT_FALSE(emptied.scheduled_at.has_value());
  EXPECT_FALSE(queue.scheduler().next_run(qr::BATCH_JOB_ID).has_value());
  EXPECT_EQ(fired, 0);
  // Shut down while `fired` still exists, as the callbacks hold it by reference.
  queue.shutdown();
}

TEST_F(Backups, AFailedBackupLeavesNoArchiveAndEarlierOnesUntouched) {
  auto earlier = bk::create_backup("config");
  const std::string bytes = read_file(earlier.path);
  // The pooled connections are closed and the two side files removed before the database is
  // overwritten. Otherwise an open connection or the old log could still supply good pages, and
  // the backup might succeed.
  base::close_idle_connections();
  fs::remove(server::DB_PATH().string() + "-wal");
  fs::remove(server::DB_PATH().string() + "-shm");
  write_file(server::DB_PATH(), std::string(8192, 'x'));
  EXPECT_ANY_THROW(bk::create_backup("config"));
  // Neither an archive nor a temporary file of the failed attempt remains, and the next line shows
  // that the earlier archive is unchanged byte for byte.
  EXPECT_EQ(backup_names(), std::vector<std::string>{earlier.name});
  EXPECT_EQ(read_file(earlier.path), bytes);
}

// ---------------------------------------------------------------- import

class Imports : public Backups {
 protected:
  // The smallest payload the project store takes.
  static json minimal_payload(const std::string& id) {
    return {{"meta",
             {{"id", id}, {"name", "Imported"}, {"created_at", "2026-01-01T00:00:00Z"},
              {"updated_at", "2026-01-01T00:00:00Z"}}}};
  }

  // A project export of `id` made by `tar`, with a.png and the payload.
  fs::path project_export(const std::string& name, const std::string& id, bool with_payload = true) {
    // Each export made here also carries a member that climbs out: dots/escape.txt is stored as
    // project/<id>/../../escape.txt. An import has to leave it aside and still succeed.
    std::map<std::string, std::string> files = {{"project/" + id + "/assets/a.png", "png"},
                                                {"dots/escape.txt", "escaped"}};
    if (with_payload) files["project/" + id + "/project_data.json"] = minimal_payload(id).dump();
    return crafted(name, files, {{"scope", "project"}, {"project_id", id}},
                   {"s,^dots/,project/" + id + "/../../,"});
  }
};

TEST_F(Imports, RefusedArchivesAnswerTheirMessages) {
  crafted("noid.tar.gz", {}, {{"scope", "project"}});
  crafted("emptyid.tar.gz", {}, {{"scope", "project"}, {"project_id", ""}});
  crafted("dotid.tar.gz", {}, {{"scope", "project"}, {"project_id", ".."}});
  crafted("slashid.tar.gz", {}, {{"scope", "project"}, {"project_id", "a/b"}});
  crafted("breakid.tar.gz", {}, {{"scope", "project"}, {"project_id", "a\nb"}});
  crafted("nopayload.tar.gz", {}, {{"scope", "project"}, {"project_id", "p1"}});
  // The broken manifest goes in as an ordinary file, since the manifest parameter can only produce
  // valid JSON.
  crafted("badjson.tar.gz", {{"backup_manifest.json", "{not json"}}, nullptr);
  auto config = bk::create_backup("config");
  struct Case {
    std::string source;
    int status;
    std::string detail;  // a prefix of the detail
  };
  // A bare name is looked up in the archive folder and a full path is taken as it stands; the
  // message for a missing one repeats the source as it was given. An id that is empty counts as
  // missing, while one that could not be a plain folder name is called invalid.
  const std::vector<Case> cases = {
      {config.name, 400, "Not a project export archive"},
      {"noid.tar.gz", 400, "Project export is missing project_id"},
      {"emptyid.tar.gz", 400, "Project export is missing project_id"},
      {"dotid.tar.gz", 400, "Project export has an invalid project_id: '..'"},
      {"slashid.tar.gz", 400, "Project export has an invalid project_id: 'a/b'"},
      // A line break would split the render's ffmpeg lists.
      {"breakid.tar.gz", 400, "Project export has an invalid project_id: 'a\nb'"},
      {"nopayload.tar.gz", 400, "Project export is missing project_data.json"},
      {"badjson.tar.gz", 400, "[json.exception.parse_error"},
      {"nothere.tar.gz", 404, "Import archive not found: nothere.tar.gz"},
      {(root_ / "nothere.tar.gz").string(), 404, "Import archive not found: " + (root_ / "nothere.tar.gz").string()},
  };
  for (const auto& c : cases) {
    auto got = call("POST", "/api/backups/project/import", json{{"source", c.source}}.dump());
    EXPECT_EQ(got.status, c.status) << c.source << " " << got.body.dump();
    EXPECT_EQ(got.body["detail"].get<std::string>().rfind(c.detail, 0), 0u) << c.source << " " << got.body.dump();
  }
  EXPECT_FALSE(fs::exists(server::PROJECTS_DIR() / "p1"));
  // A body without a source fails the request's own validation, hence 422 and not 400.
  EXPECT_EQ(call("POST", "/api/backups/project/import", "{}").status, 422);
}

TEST_F(Imports, FoldersDamagedArchivesAndHostilePayloadsAreRefusedInWords) {
  fs::create_directories(bk::BACKUPS_DIR());
  // Balanced brackets, and so well-formed JSON, but nested 100,000 levels deep. It has to end in
  // an ordinary parse error and must not exhaust the process. It is tried both as the whole
  // payload and inside one field of an otherwise plausible one.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  project_export("whole.tar.gz", "p1");
  const std::string whole = read_file(bk::BACKUPS_DIR() / "whole.tar.gz");
  write_file(bk::BACKUPS_DIR() / "truncated.tar.gz", whole.substr(0, whole.size() / 2));
  const json manifest = {{"scope", "project"}, {"project_id", "p2"}};
  crafted("deep.tar.gz", {{"project/p2/project_data.json", deep}}, manifest);
  crafted("deepprefs.tar.gz",
          {{"project/p2/project_data.json", R"({"meta": {"id": "p2", "name": "P"}, "timeline_prefs": )" + deep + "}"}},
          manifest);
  // Longer than the 200 bytes that an id may have.
  const std::string long_id(300, 'a');
  // A folder of that name cannot exist here: tar renames the member.
  crafted("longid.tar.gz", {{"project/x/project_data.json", R"({"meta": {"id": "x", "name": "Long"}})"}},
          {{"scope", "project"}, {"project_id", long_id}}, {"s,^project/x/,project/" + long_id + "/,"});
  struct Case {
    std::string source;
    int status;
    std::string detail;  // a prefix of the detail
  };
  // Blank text is treated like no source, and "." and "~" are recognised as folders before anyone
  // tries to read them as archives.
  const std::vector<Case> cases = {
      {"", 400, "Choose a project export archive to import: the source is empty."},
      {" ", 400, "Choose a project export archive to import: the source is empty."},
      {".", 400, "Import source '.' is a folder; choose a project export archive (.tar.gz)."},
      {"~", 400, "Import source '~' is a folder; choose a project export archive (.tar.gz)."},
      {"truncated.tar.gz", 400,
       "Import archive 'truncated.tar.gz' cannot be read: it is damaged, truncated or not a .tar.gz archive."},
      {"deep.tar.gz", 400, "[json.exception.parse_error.101]"},
      {"deepprefs.tar.gz", 400, "[json.exception.parse_error.101]"},
      {"longid.tar.gz", 400, "Project export has an invalid project_id: longer than 200 bytes"},
  };
  for (const auto& c : cases) {
    auto got = call("POST", "/api/backups/project/import", json{{"source", c.source}}.dump());
    EXPECT_EQ(got.status, c.status) << c.source << " " << got.body.dump();
    const std::string detail = got.body.is_object() ? got.body.value("detail", "") : "";
    EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << c.source << " " << got.body.dump();
    // The answer must not reveal where the data folder lies on the server.
    EXPECT_EQ(detail.find(root_.string()), std::string::npos) << detail;
  }
  EXPECT_FALSE(fs::exists(server::PROJECTS_DIR() / "p2"));
  // Also rules out that the long id was cut to its first 200 bytes and then used.
  EXPECT_FALSE(fs::exists(server::PROJECTS_DIR() / long_id.substr(0, 200)));
}

TEST_F(Imports, TheExportFolderIsSearchedBeforeTheBackupsFolder) {
  const fs::path exports = root_ / "exports";
  fs::create_directories(exports);
  set_setting("backup.export_dir", exports.string());
  EXPECT_EQ(bk::export_dir(), exports);
  // The same name in both folders: the one in the export folder is read.
  crafted("same.tar.gz", {}, {{"scope", "project"}});
  // crafted() writes only into the backups folder, so the first archive is moved away before the
  // second is made under the same name.
  fs::rename(bk::BACKUPS_DIR() / "same.tar.gz", exports / "same.tar.gz");
  crafted("same.tar.gz", {}, {{"scope", "config"}});
  auto got = call("POST", "/api/backups/project/import", json{{"source", "same.tar.gz"}}.dump());
  // The two archives fail for different reasons, so the message tells which was read: this one
  // belongs to the archive in the export folder, while the other would be called no project
  // export.
  EXPECT_EQ(got.body["detail"], "Project export is missing project_id");

  set_setting("backup.export_dir", (root_ / "missing").string());
  // A configured folder that does not exist falls back to the backups folder.
  EXPECT_EQ(bk::export_dir(), bk::BACKUPS_DIR());
}

TEST_F(Imports, AssetFilesLandInTheTargetFolderAndTakenIdsGetAnImpSuffix) {
  struct Case {
    std::string name;
    // Run after the projects folder has been emptied. It prepares the obstacle and returns the id
    // to export under, which for the created project is known only then.
    std::function<std::string()> arrange;  // gives the exported id
    bool renamed;
  };
  const std::vector<Case> cases = {
      {"into an empty engine", [] { return std::string("p1"); }, false},
      {"over an existing folder",
       [] {
         fs::create_directories(server::PROJECTS_DIR() / "p1");
         return std::string("p1");
       },
       true},
      {"over a row whose folder is gone",
       [] {
         server::models::CreateProjectRequest request;
         request.name = "Old";
         auto made = server::projects::create_project(request);
         fs::remove_all(server::PROJECTS_DIR() / made.meta.id);
         return made.meta.id;
       },
       true},
      // A link to nowhere still takes the name: writing through it would
      // fail, or create its target outside the projects folder.
      {"over a dangling link",
       [&] {
         fs::create_directories(server::PROJECTS_DIR());
         // The link's target does not exist, so a plain test for existence, which follows links,
         // would call the name free.
         fs::create_directory_symlink(root_ / "nowhere", server::PROJECTS_DIR() / "p1");
         return std::string("p1");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(server::PROJECTS_DIR());
    const std::string id = c.arrange();
    project_export("export.tar.gz", id);
    auto got = call("POST", "/api/backups/project/import", json{{"source", "export.tar.gz"}}.dump());
    EXPECT_EQ(got.status, 200) << got.body.dump();
    // Nothing may have been created through the dangling link.
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(server::PROJECTS_DIR())) {
      // The new id ends in characters that cannot be foreseen, so the folder is found by the asset
      // it received.
      if (fs::exists(entry.path() / "assets" / "a.png")) written.push_back(entry.path().filename());
    }
    ASSERT_EQ(written.size(), 1u);
    if (c.renamed) {
      // The given id, "-imp" and four hexadecimal digits.
      EXPECT_TRUE(std::regex_match(written[0], std::regex(id + "-imp[0-9a-f]{4}"))) << written[0];
    } else {
      EXPECT_EQ(written[0], id);
    }
    EXPECT_EQ(read_file(server::PROJECTS_DIR() / written[0] / "assets" / "a.png"), "png");
    // Where the climbing member of project_export() would have landed: two levels above the
    // project's own folder.
    EXPECT_FALSE(fs::exists(server::PROJECTS_DIR().parent_path() / "escape.txt"));
  }
}

TEST_F(Imports, ExportNeedsTheProjectAndItsFolder) {
  auto unknown = call("POST", "/api/backups/project/p404/export");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["detail"], "p404");

  server::models::CreateProjectRequest request;
  request.name = "Folderless";
  auto made = server::projects::create_project(request);
  // The row stays while the folder goes, which shows that the export needs both. The two failures
  // share a status but differ in wording.
  fs::remove_all(server::PROJECTS_DIR() / made.meta.id);
  auto folderless = call("POST", "/api/backups/project/" + made.meta.id + "/export");
  EXPECT_EQ(folderless.status, 404);
  EXPECT_EQ(folderless.body["detail"], "Project not found: " + made.meta.id);
}

TEST_F(Imports, AnExportTravelsToAnotherProjectAndBack) {
  server::models::CreateProjectRequest request;
  request.name = "Round Trip";
  const std::string id = server::projects::create_project(request).meta.id;
  server::projects::update_project(
      id, base::validate<server::models::UpdateProjectRequest>(json{{"setup_script", "make demo-data"}}));
  const fs::path folder = server::PROJECTS_DIR() / id;
  write_file(folder / "assets" / "a.png", "png");
  // Stands among the assets but is left out by its name, just as the rendered output.mp4 beside
  // the assets is.
  write_file(folder / "assets" / "render.log", "log");
  write_file(folder / "output.mp4", "video");

  bk::BackupInfo info = bk::export_project(id);
  EXPECT_EQ(info.scope, "project");
  EXPECT_TRUE(std::regex_match(info.name, std::regex("project-" + id + R"(-\d{8}-\d{6}\.tar\.gz)"))) << info.name;
  EXPECT_EQ(tar_list(info.path), (std::vector<std::string>{"project/" + id + "/assets/a.png",
                                                           "project/" + id + "/project_data.json",
                                                           "backup_manifest.json"}));
  auto manifest = json::parse(tar_member(info.path, "backup_manifest.json"));
  EXPECT_EQ(manifest["project_id"], id);
  ASSERT_EQ(manifest["members"].size(), 2u);
  EXPECT_EQ(manifest["members"][0]["files"], 1);
  // The second member does not come from a file on disk but from the project's database row, so
  // its target names the row and not a path. With the one asset it makes the total of 2.
  EXPECT_EQ(manifest["members"][1]["target"], "sqlite:projects/" + id);
  EXPECT_EQ(manifest["total_files"], 2);

  // While the project exists, the import takes a new id.
  auto again = call("POST", "/api/backups/project/import", json{{"source", info.name}}.dump());
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["renamed_from"], id);
  // Only the asset counts as a restored file; the payload becomes a row and is not counted.
  EXPECT_EQ(again.body["restored_files"], 1);
  const std::string copy_id = again.body["project_id"];
  EXPECT_TRUE(std::regex_match(copy_id, std::regex(id + "-imp[0-9a-f]{4}"))) << copy_id;
  // The id inside the stored project has to follow the new name, although the payload in the
  // archive still holds the old one.
  EXPECT_EQ(server::projects::load_project(copy_id).meta.id, copy_id);
  EXPECT_EQ(read_file(server::PROJECTS_DIR() / copy_id / "assets" / "a.png"), "png");

  // Into an engine without it, the import keeps the id.
  server::projects::delete_project(id);
  auto back = call("POST", "/api/backups/project/import", json{{"source", info.path}}.dump());
  ASSERT_EQ(back.status, 200) << back.body.dump();
  // A script that came in an archive is never taken over.
  EXPECT_EQ(back.body, (json{{"project_id", id}, {"renamed_from", nullptr}, {"restored_files", 1},
                             {"warnings", {"setup_script was cleared on import"}}}));
  EXPECT_EQ(server::projects::load_project(id).setup_script, std::nullopt);
  EXPECT_EQ(server::projects::load_project(id).meta.name, "Round Trip");
}

// An import takes only what an export writes: the payload and the asset
// files. Render outputs, work and renders folders, render state and files
// beside the project come in from nowhere else: each is left out and named.
TEST_F(Imports, AnImportTakesOnlyThePayloadAndTheAssetFilesAnExportWrites) {
  server::models::CreateProjectRequest request;
  request.name = "Planted";
  const std::string id = server::projects::create_project(request).meta.id;
  // Taken from a real export, so the payload is one the store accepts and only the planted members
  // are out of place. The project still exists, which is why the import goes to a new id.
  const std::string payload = tar_member(bk::export_project(id).path, "project/" + id + "/project_data.json");
  const std::string in = "project/" + id + "/";
  // Some members are wrong by their place and some by their name: output.mp4 and render_state.json
  // are refused inside assets/ as well, since an export never puts them there.
  crafted("planted.tar.gz",
          {{in + "project_data.json", payload},
           {in + "assets/a.png", "png"},
           {in + "assets/sub/b.png", "png b"},
           {in + "assets/output.mp4", "video"},
           {in + "assets/x/render_state.json", "{}"},
           {in + "output.mp4", "another video"},
           {in + "output.master.mkv", "another master"},
           {in + "renders/default/take.mp4", "another take"},
           {in + "work/s1/segment.mp4", "another scene"},
           {in + "work/s1/.segment.key", "its claim"},
           {"other/readme.txt", "beside"}},
          {{"scope", "project"}, {"project_id", id}});

  auto got = call("POST", "/api/backups/project/import", json{{"source", "planted.tar.gz"}}.dump());
  ASSERT_EQ(got.status, 200) << got.body.dump();
  const std::string why = "; an import takes only project_data.json and the asset files that a project export holds.";
  EXPECT_EQ(got.body["restored_files"], 2);
  // The warnings come sorted by name. A folder outside the assets is named once with its number of
  // files, so the two files under work/ give one line; a refused file inside the assets is named
  // by itself.
  EXPECT_EQ(got.body["warnings"], json::array({"Not imported: 'other/' (1 file)" + why,
                                               "Not imported: 'assets/output.mp4'" + why,
                                               "Not imported: 'assets/x/render_state.json'" + why,
                                               "Not imported: 'output.master.mkv'" + why,
                                               "Not imported: 'output.mp4'" + why,
                                               "Not imported: 'renders/' (1 file)" + why,
                                               "Not imported: 'work/' (2 files)" + why}));
  const std::string copy = got.body["project_id"];
  const fs::path folder = server::PROJECTS_DIR() / copy;
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(folder).generic_string());
  std::sort(files.begin(), files.end());
  // Every file in the new folder is listed, so anything that slipped in without a warning would be
  // found too.
  EXPECT_EQ(files, (std::vector<std::string>{"assets/a.png", "assets/sub/b.png"}));
  EXPECT_EQ(server::projects::get_output_path(copy), std::nullopt);
  EXPECT_EQ(server::projects::load_project(copy).meta.name, "Planted");
}

TEST_F(Imports, ALinkToAFileOutsideTheProjectFoldersIsLeftOutOfEveryArchive) {
  server::models::CreateProjectRequest request;
  request.name = "Linked";
  const std::string id = server::projects::create_project(request).meta.id;
  const fs::path assets = server::PROJECTS_DIR() / id / "assets";
  write_file(root_ / "outside" / "secret.txt", "secret");
  write_file(assets / "a.png", "png");
  // Leads to a file outside the project folders. Following it would copy that file's content into
  // every archive of the project.
  fs::create_symlink(root_ / "outside" / "secret.txt", assets / "notes.txt");
  // A link that stays inside the project folders is archived as its file.
  fs::create_symlink(assets / "a.png", assets / "b.png");
  const std::string left_out = "project/" + id + "/assets/notes.txt";

  auto exported = call("POST", "/api/backups/project/" + id + "/export");
  ASSERT_EQ(exported.status, 200) << exported.body.dump();
  const std::string archive = exported.body["path"];
  EXPECT_EQ(tar_list(archive), (std::vector<std::string>{"project/" + id + "/assets/a.png",
                                                         "project/" + id + "/assets/b.png",
                                                         "project/" + id + "/project_data.json",
                                                         "backup_manifest.json"}));
  auto manifest = json::parse(tar_member(archive, "backup_manifest.json"));
  // Counts a.png and the link b.png, which is stored with the content of a.png. The link left out
  // is not counted but named.
  EXPECT_EQ(manifest["members"][0]["files"], 2);
  EXPECT_EQ(manifest["members"][0]["left_out_links"], json::array({left_out}));
  EXPECT_EQ(tar_member(archive, "project/" + id + "/assets/b.png"), "png");

  auto config = bk::create_backup("config");
  const auto names = tar_list(config.path);
  EXPECT_EQ(std::count(names.begin(), names.end(), "projects/" + id + "/assets/b.png"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "projects/" + id + "/assets/notes.txt"), 0);
  auto config_manifest = json::parse(tar_member(config.path, "backup_manifest.json"));
  // The second member of a configuration backup is the projects folder. Its names begin with
  // "projects/" where an export's begin with "project/".
  EXPECT_EQ(config_manifest["members"][1]["left_out_links"], json::array({"projects/" + id + "/assets/notes.txt"}));

  // The import of the export brings no file that serves the outside bytes.
  auto imported = call("POST", "/api/backups/project/import", json{{"source", archive}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body.dump();
  const fs::path copy = server::PROJECTS_DIR() / imported.body["project_id"].get<std::string>() / "assets";
  EXPECT_EQ(read_file(copy / "b.png"), "png");
  // Looks at the name itself without following a link, so a link that leads nowhere would be
  // noticed as well.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "notes.txt")));
}

// An archive that holds one name as a file and as a folder of files, in
// either order, is refused before anything is written: no half-made
// project, and no word of the engine's own paths.
TEST_F(Imports, ANameHeldAsAFileAndAsAFolderIsRefusedWithNothingLeft) {
  const std::string in = "project/p1/";
  const std::string payload = minimal_payload("p1").dump();
  struct Case {
    std::string name;
    std::string file_member;  // staged name, renamed to assets/x (sorts before or after the folder's file)
  };
  // Members are stored in sorted order: "0x" comes before "x/y.png" and "xfile" after it, since
  // "/" sorts before "f". The rename then turns either into assets/x, which gives the clash in
  // both orders.
  for (const Case& c : {Case{"file first", "0x"}, Case{"folder first", "xfile"}}) {
    SCOPED_TRACE(c.name);
    crafted("clash.tar.gz",
            {{in + "project_data.json", payload}, {in + "assets/" + c.file_member, "a file"},
             {in + "assets/x/y.png", "png"}},
            {{"scope", "project"}, {"project_id", "p1"}}, {"s,assets/" + c.file_member + "$,assets/x,"});
    const auto names = tar_list(bk::BACKUPS_DIR() / "clash.tar.gz");
    // Makes sure that the rename took effect; without the clash the import would succeed and the
    // test would check nothing.
    ASSERT_EQ(std::count(names.begin(), names.end(), in + "assets/x"), 1);
    auto got = call("POST", "/api/backups/project/import", json{{"source", "clash.tar.gz"}}.dump());
    EXPECT_EQ(got.status, 400) << got.body.dump();
    EXPECT_EQ(got.body["detail"],
              "Project export holds 'assets/x' both as a file and as the folder of 'assets/x/y.png'; nothing was "
              "imported.");
    EXPECT_FALSE(fs::exists(server::PROJECTS_DIR() / "p1"));
    EXPECT_FALSE(server::projects::project_exists("p1"));
  }
  // A payload the project store refuses leaves nothing behind either.
  crafted("refused.tar.gz", {{in + "project_data.json", "{\"meta\": {\"id\": \"p1\"}}"}, {in + "assets/a.png", "png"}},
          {{"scope", "project"}, {"project_id", "p1"}});
  EXPECT_EQ(call("POST", "/api/backups/project/import", json{{"source", "refused.tar.gz"}}.dump()).status, 400);
  EXPECT_FALSE(fs::exists(server::PROJECTS_DIR() / "p1"));
}

// Member names are kept as uploads keep theirs, without control characters,
// and a name the archive holds twice keeps its first copy.
TEST_F(Imports, MemberNamesAreCleanedAndASecondCopyIsNamed) {
  const std::string in = "project/p1/";
  // The escape and bell characters are dropped and the line break becomes a blank. The folder
  // whose name is a single bell has no name left after that, so its file is refused. "e2.png" is
  // stored a second time as "e.png", behind the real one because "." sorts before "2".
  crafted("names.tar.gz",
          {{in + "project_data.json", minimal_payload("p1").dump()},
           {in + "assets/a\x1b[31m.png", "esc"},
           {in + "assets/b\x07.png", "bel"},
           {in + "assets/c\nd.png", "break"},
           {in + "assets/e.png", "first"},
           {in + "assets/e2.png", "second"},
           {in + "assets/\x07/f.png", "no folder name"}},
          {{"scope", "project"}, {"project_id", "p1"}}, {"s,assets/e2.png$,assets/e.png,"});
  auto got = call("POST", "/api/backups/project/import", json{{"source", "names.tar.gz"}}.dump());
  ASSERT_EQ(got.status, 200) << got.body.dump();
  // The files a, b, c and the first e; the nameless folder's file and the second e are the two
  // warnings.
  EXPECT_EQ(got.body["restored_files"], 4);
  const std::string why = "; an import takes only project_data.json and the asset files that a project export holds.";
  EXPECT_EQ(got.body["warnings"],
            json::array({"Not imported: 'assets//f.png'" + why,
                         "Not imported: a second copy of 'assets/e.png'; the archive's first copy was kept."}));
  const fs::path assets = server::PROJECTS_DIR() / "p1" / "assets";
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(assets)) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a[31m.png", "b.png", "c d.png", "e.png"}));
  // The first copy wins, and the later one must not have overwritten it.
  EXPECT_EQ(read_file(assets / "e.png"), "first");
}

// An imported project reads media only from its own assets: a path or audio
// source is pointed at the project's copy of its file, a screenshot kept as
// a name inside the assets folder, and any other is cleared and named.
TEST_F(Imports, MediaPathsAreKeptOnlyInsideTheProjectsOwnAssets) {
  const std::string in = "project/p1/";
  write_file(root_ / "outside" / "secret.png", "secret");
  // A path as another installation would have stored it. It does not exist here, but the part
  // after assets/ names a file that the archive brings.
  const std::string elsewhere = "/home/someone/.local/share/quorvane/quorvane-projects/p1/assets/";
  const json scenes = json::array({
      {{"id", "m1"}, {"type", "media_card"}, {"path", (root_ / "outside" / "secret.png").string()}},
      {{"id", "m2"}, {"type", "media_card"}, {"path", elsewhere + "intro.png"}},
      {{"id", "m3"}, {"type", "media_card"}, {"path", "b\x07.png"}},
      {{"id", "c1"}, {"type", "clip"}, {"path", "/etc/hostname"}},
      {{"id", "s1"}, {"type", "screen"}, {"screenshot", "../../../quorvane.db"}},
      {{"id", "s2"}, {"type", "screen"}, {"screenshot", "shot.png"}},
  });
  const json tracks = json::array({
      {{"id", "t1"}, {"source", "/etc/hostname"}},
      {{"id", "t2"}, {"source", "generated"}},
      {{"id", "t3"}, {"source", elsewhere + "bed.wav"}},
  });
  json payload = minimal_payload("p1");
  payload["scenes"] = scenes;
  payload["audio_tracks"] = tracks;
  // No shot.png is among the members, yet the scene that names it keeps it: a screenshot is only
  // required to stay inside the assets folder, not to exist.
  crafted("media.tar.gz",
          {{in + "project_data.json", payload.dump()},
           {in + "assets/intro.png", "intro"},
           {in + "assets/b\x07.png", "b"},
           {in + "assets/bed.wav", "bed"}},
          {{"scope", "project"}, {"project_id", "p1"}});
  auto got = call("POST", "/api/backups/project/import", json{{"source", "media.tar.gz"}}.dump());
  ASSERT_EQ(got.status, 200) << got.body.dump();
  const std::string why = "' is not a file of the project's own assets.";
  // Each warning gives the position in the list, counted from 0, and the value that was cleared.
  // Entries that were merely pointed at the project's copy raise none.
  EXPECT_EQ(got.body["warnings"],
            json::array({"scenes[0].path was cleared on import: '" + (root_ / "outside" / "secret.png").string() + why,
                         "scenes[3].path was cleared on import: '/etc/hostname" + why,
                         "scenes[4].screenshot was cleared on import: '../../../quorvane.db" + why,
                         "audio_tracks[0].source was cleared on import: '/etc/hostname" + why}));
  const fs::path assets = server::PROJECTS_DIR() / "p1" / "assets";
  const json stored = base::dump(server::projects::load_project("p1"));
  // A cleared path becomes an empty text, while a cleared audio source becomes null.
  EXPECT_EQ(stored["scenes"][0]["path"], "");
  EXPECT_EQ(stored["scenes"][1]["path"], (assets / "intro.png").string());
  EXPECT_EQ(stored["scenes"][2]["path"], (assets / "b.png").string());
  EXPECT_EQ(stored["scenes"][3]["path"], "");
  EXPECT_EQ(stored["scenes"][4]["screenshot"], "");
  EXPECT_EQ(stored["scenes"][5]["screenshot"], "shot.png");
  EXPECT_EQ(stored["audio_tracks"][0]["source"], nullptr);
  // Not a path but a word of its own, so it passes unchanged.
  EXPECT_EQ(stored["audio_tracks"][1]["source"], "generated");
  EXPECT_EQ(stored["audio_tracks"][2]["source"], (assets / "bed.wav").string());
}

// ---------------------------------------------------------------- folders

TEST_F(Backups, FolderBrowserListsFreelyUnconfinedAndObeysTheRootsWhenConfined) {
  const fs::path home = base::env::expand_user("~");
  write_file(home / "a.tar.gz", "");
  write_file(home / "b.txt", "");
  fs::create_directories(home / "Sub");
  // The list of endings holds blanks and empty entries. They are trimmed and skipped; an empty
  // ending that counted would match every name and bring b.txt into the list.
  auto listed = call("GET", "/api/backups/dirs?exts=%20.tar.gz%20,,");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  EXPECT_EQ(listed.body["path"], fs::canonical(home).string());
  EXPECT_EQ(listed.body["files"], json::array({"a.tar.gz"}));
  // Searched for and not compared as a whole list, since the home folder may hold other folders.
  EXPECT_NE(std::find(listed.body["dirs"].begin(), listed.body["dirs"].end(), "Sub"), listed.body["dirs"].end());
  EXPECT_EQ(call("GET", "/api/backups/dirs?path=/etc").status, 200);

  const fs::path assets = root_ / "assets";
  fs::create_directories(assets / "in");
  fs::create_directories(bk::BACKUPS_DIR());
  // From here on browsing is confined to this one folder, and the same rule covers the sources of
  // imports below.
  set_setting("assets.browse_roots", assets.string());
  struct Case {
    std::string target;
    int status;
    std::string path;  // the listed folder for a 200
  };
  // A path that climbs out with ".." is judged by where it ends up. Without a path the listing
  // starts at the configured folder, and the backups folder stays open although the setting does
  // not name it.
  const std::vector<Case> cases = {
      {"/api/backups/dirs?path=/etc", 403, ""},
      {"/api/backups/dirs?path=" + (assets / ".." / "..").string(), 403, ""},
      {"/api/backups/dirs", 200, fs::canonical(assets).string()},
      {"/api/backups/dirs?path=" + (assets / "in").string(), 200, fs::canonical(assets / "in").string()},
      {"/api/backups/dirs?path=" + bk::BACKUPS_DIR().string(), 200, fs::canonical(bk::BACKUPS_DIR()).string()},
  };
  for (const auto& c : cases) {
    auto got = call("GET", c.target);
    EXPECT_EQ(got.status, c.status) << c.target << " " << got.body.dump();
    if (c.status == 403) EXPECT_EQ(got.body["detail"], "Path is outside the allowed asset folders.");
    if (c.status == 200) EXPECT_EQ(got.body["path"], c.path) << c.target;
  }
  // At the top of an allowed folder there is no parent to offer, so the browser cannot lead out of
  // it.
  EXPECT_TRUE(call("GET", "/api/backups/dirs").body["parent"].is_null());

  auto etc = call("POST", "/api/backups/project/import", json{{"source", "/etc/hostname"}}.dump());
  EXPECT_EQ(etc.status, 403);
  crafted("cfg.tar.gz", {}, {{"scope", "config"}});
  auto allowed = call("POST", "/api/backups/project/import", json{{"source", "cfg.tar.gz"}}.dump());
  // This source gets past the check on its place and fails only on its scope, which shows that
  // archives in the backups folder can still be imported when browsing is confined.
  EXPECT_EQ(allowed.body["detail"], "Not a project export archive");
}

}  // namespace
