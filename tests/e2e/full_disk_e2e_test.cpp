// Writes that meet a full disk, through the running engine: an upload to a
// project, to the media library or to the music library and a project export
// answer 507 with the folder the write went to and the space left there, and
// leave no partial file; so does every save once the database's disk is full;
// a restore says so before it writes, or says what it did and names its
// snapshot. The full disk is a small file system mounted over that folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/hashing.h"
#include "base/sqlite.h"
#include "gated_engine.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A mount namespace of this process's own, made before any thread starts:
// the small file systems below are seen by this test and the engine it
// starts, by no one else, and go with the process. Needs root, as CI has.
const bool full_disk_private_mounts = [] {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// A small file system (1 MiB unless `size` says) over `folder` (made first)
// while the object lives.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path folder, const std::string& size = "1m") : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Every name in the folder, hidden ones too.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder_)) out.push_back(entry.path().filename().string());
    return out;
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The core data folder must exist to be used: else the backups folder is
    // the code root's, shared by every engine.
    fs::create_directories(engine_.data() / "core");
    ASSERT_EQ(engine_.start({{"PELLOWIN_DATA_DIR", (engine_.data() / "core").string()}}), 200) << engine_.output();
  }

  e2e::GatedEngine engine_;
};

TEST_F(FullDisk, UploadsAndExportsSayTheDiskIsFullAndWhereAndLeaveNoFile) {
  ASSERT_TRUE(full_disk_private_mounts) << "a mount namespace of its own needs root";
  auto made = engine_.call("POST", "/api/projects", json{{"name", "Full"}}.dump());
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["meta"]["id"];
  const fs::path assets = engine_.data() / "quorvane-projects" / id / "assets";
  const fs::path exports = engine_.data() / "exports";
  // Random bytes: gzip cannot shrink them below the disk's size.
  const std::string big = base::random_bytes(5 << 19);

  struct Case {
    std::string name;
    fs::path folder;  // where the small disk goes
    std::function<e2e::GatedAnswer()> act;
    std::string retry;
  };
  const std::vector<Case> cases = {
      {"project asset upload", assets,
       [&] { return engine_.upload("/api/projects/" + id + "/assets", "big.bin", big); }, "upload again"},
      {"media library upload", engine_.data() / "media-library",
       [&] { return engine_.upload("/api/media-assets", "tone.wav", big); }, "upload again"},
      {"music library upload", engine_.data() / "quorvane-music",
       [&] { return engine_.upload("/api/music/upload", "tone.wav", big, "audio/wav", true, "audio"); },
       "upload again"},
      {"music tool upload", engine_.data() / "quorvane-music",
       [&] { return engine_.upload("/api/music/voice-to-instrument", "hum.wav", big, "audio/wav", true, "audio"); },
       "upload again"},
      {"project export", exports,
       [&] {
         std::ofstream(assets / "big.bin", std::ios::binary) << big;
         auto set =
             engine_.call("PUT", "/api/settings", json{{"updates", {{"backup.export_dir", exports.string()}}}}.dump());
         EXPECT_EQ(set.status, 200) << set.text;
         return engine_.call("POST", "/api/backups/project/" + id + "/export");
       },
       "try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(c.folder);
    ASSERT_TRUE(disk.mounted());
    auto got = c.act();
    EXPECT_EQ(got.status, 507) << got.text;
    const std::string detail = got.body.is_object() ? got.body.value("detail", "") : "";
    EXPECT_TRUE(std::regex_match(detail, std::regex("The disk is full: no space was left to write in " +
                                                     c.folder.string() +
                                                     R"( \(\d+ MB free now\)\. Free some disk space there and )" +
                                                     c.retry + R"(\.)")))
        << detail;
    EXPECT_EQ(disk.names(), std::vector<std::string>{});
  }
  // Nothing half-stored is listed either.
  EXPECT_EQ(engine_.call("GET", "/api/media-assets").body, json::array());
  EXPECT_EQ(engine_.call("GET", "/api/music").body, json::array());
}

// Fills the disk of `folder` with one file there until a write finds no room.
void fill_disk(const fs::path& folder) {
  std::ofstream filler(folder / "filler.bin", std::ios::binary);
  const std::string block(64 * 1024, 'x');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
  }
  filler.clear();
  for (int i = 0; i < 64 * 1024 && filler.put('x') && filler.flush(); ++i) {
  }
}

// Saves of every kind when the database's disk is full: each answers 507 with
// the folder and the space left there, none the engine's 500; once space is
// freed the same save goes through.
TEST(FullDatabase, EverySaveSaysTheDiskIsFullAndWhere) {
  ASSERT_TRUE(full_disk_private_mounts) << "a mount namespace of its own needs root";
  e2e::GatedEngine engine;
  // The whole data folder, the database in it, on a small disk.
  SmallDisk disk(engine.data(), "32m");
  ASSERT_TRUE(disk.mounted());
  fs::create_directories(engine.data() / "core");
  ASSERT_EQ(engine.start({{"PELLOWIN_DATA_DIR", (engine.data() / "core").string()}}), 200) << engine.output();
  auto made = engine.call("POST", "/api/projects", json{{"name", "Full"}}.dump());
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string project = made.body["meta"]["id"];
  auto track = engine.call("POST", "/api/music", json{{"name", "Theme"}}.dump());
  ASSERT_EQ(track.status, 201) << track.text;
  const std::string track_id = track.body["id"];

  // The database's journal emptied, so that any write needs new room.
  {
    auto db = base::Connection::open(engine.data() / "quorvane.db");
    auto done = db.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(done);
    ASSERT_EQ(done->integer("busy"), 0);
  }
  fill_disk(engine.data());

  struct Save {
    std::string name, method, target;
    json body;
  };
  const std::vector<Save> saves = {
      {"new project", "POST", "/api/projects", {{"name", "Another"}}},
      {"project", "PUT", "/api/projects/" + project, {{"name", "Renamed"}}},
      {"settings", "PUT", "/api/settings", {{"updates", {{"backup.export_dir", (engine.data() / "x").string()}}}}},
      {"composition", "POST", "/api/compositions", {{"id", "c1"}, {"name", "One"}, {"duration", 3}}},
      {"music track", "PUT", "/api/music/" + track_id, {{"name", "Renamed"}}},
      {"timeline preferences", "PUT", "/api/projects/" + project + "/timeline-prefs", {{"zoom", 2.0}}},
  };
  const std::regex said("The disk is full: no space was left to write in " + engine.data().string() +
                        R"((/\S+)? \(\d+ MB free now\)\. Free some disk space there and try again\.)");
  for (const auto& save : saves) {
    SCOPED_TRACE(save.name);
    auto got = engine.call(save.method, save.target, save.body.dump());
    EXPECT_EQ(got.status, 507) << got.text;
    const std::string detail = got.body.is_object() ? got.body.value("detail", "") : "";
    EXPECT_TRUE(std::regex_match(detail, said)) << detail;
  }
  fs::remove(engine.data() / "filler.bin");
  auto again = engine.call("PUT", "/api/projects/" + project, json{{"name", "Renamed"}}.dump());
  EXPECT_EQ(again.status, 200) << again.text;
}

// A restore that would not fit is refused before anything is written, with
// the folder, the space it needs and the space left there; no snapshot is
// made and no file replaced.
TEST_F(FullDisk, ARestoreThatWouldNotFitIsRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(full_disk_private_mounts) << "a mount namespace of its own needs root";
  auto made = engine_.call("POST", "/api/projects", json{{"name", "Big"}}.dump());
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["meta"]["id"];
  const fs::path projects = engine_.data() / "quorvane-projects";
  std::ofstream(projects / id / "assets" / "big.bin", std::ios::binary) << base::random_bytes(2 << 20);
  auto backup = engine_.call("POST", "/api/backups", json{{"scope", "config"}}.dump());
  ASSERT_EQ(backup.status, 200) << backup.text;
  const std::string name = backup.body["name"];

  SmallDisk disk(projects);
  ASSERT_TRUE(disk.mounted());
  auto got = engine_.call("POST", "/api/backups/" + name + "/restore");
  EXPECT_EQ(got.status, 507) << got.text;
  const std::string detail = got.body.is_object() ? got.body.value("detail", "") : "";
  EXPECT_TRUE(std::regex_match(detail, std::regex("Not enough disk space to restore " + name +
                                                   R"(: it needs about \d+ MB in )" + projects.string() +
                                                   R"( and \d+ MB are free there\. Nothing was restored\. Free some )"
                                                   R"(disk space there and try again\.)")))
      << detail;
  EXPECT_EQ(disk.names(), std::vector<std::string>{});
  auto listed = engine_.call("GET", "/api/backups");
  ASSERT_EQ(listed.body.size(), 1u) << listed.text;
  EXPECT_EQ(listed.body[0]["name"], name);
}

// A disk that fills part-way through a restore (here a project's assets
// folder on a disk of its own) answers what was restored and names the
// snapshot taken before, which is listed.
TEST_F(FullDisk, ARestoreThatRunsOutOfSpacePartWaySaysWhatItDidAndNamesTheSnapshot) {
  ASSERT_TRUE(full_disk_private_mounts) << "a mount namespace of its own needs root";
  const fs::path projects = engine_.data() / "quorvane-projects";
  std::vector<std::string> ids;
  for (const char* name : {"Alpha", "Beta"}) {
    auto made = engine_.call("POST", "/api/projects", json{{"name", name}}.dump());
    ASSERT_EQ(made.status, 201) << made.text;
    ids.push_back(made.body["meta"]["id"]);
  }
  // The archive holds the projects' files in sorted order: Alpha's first.
  ASSERT_LT(ids[0], ids[1]);
  const fs::path small = projects / ids[0] / "assets" / "small.txt";
  std::ofstream(small) << "before";
  std::ofstream(projects / ids[1] / "assets" / "big.bin", std::ios::binary) << base::random_bytes(2 << 20);
  auto backup = engine_.call("POST", "/api/backups", json{{"scope", "config"}}.dump());
  ASSERT_EQ(backup.status, 200) << backup.text;
  const std::string name = backup.body["name"];
  std::ofstream(small) << "after";

  const fs::path full = projects / ids[1] / "assets";
  SmallDisk disk(full);
  ASSERT_TRUE(disk.mounted());
  auto got = engine_.call("POST", "/api/backups/" + name + "/restore");
  EXPECT_EQ(got.status, 507) << got.text;
  const std::string detail = got.body.is_object() ? got.body.value("detail", "") : "";
  std::smatch named;
  ASSERT_TRUE(std::regex_match(
      detail, named,
      std::regex("The disk is full: no space was left to write in " + full.string() +
                 R"( \(\d+ MB free now\)\. Free some disk space there and restore )" + name +
                 R"( again\. The restore was partly applied: 1 file was restored and the database was not\. )"
                 R"(The state before it is kept as (pre-restore-config-\d{8}-\d{6}\.tar\.gz); restore that backup )"
                 R"(to go back\.)")))
      << detail;
  std::ifstream restored(small);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "before");
  EXPECT_EQ(disk.names(), std::vector<std::string>{});
  auto listed = engine_.call("GET", "/api/backups");
  std::vector<std::string> names;
  for (const auto& b : listed.body) names.push_back(b["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), named[1].str()), names.end()) << listed.text;
}

}  // namespace
