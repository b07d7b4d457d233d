// Writes that meet a full disk, through the running engine: an upload to a
// project or to the media library and a project export answer 507 with the
// folder the write went to and the space left there, and leave no partial
// file; a restore says so before it writes, or says what it did and names
// its snapshot. The full disk is a small file system mounted over that
// folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/hashing.h"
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

// A 1 MiB file system over `folder` (made first) while the object lives.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m") == 0;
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
