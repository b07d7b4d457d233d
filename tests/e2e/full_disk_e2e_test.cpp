// Writes that meet a full disk, through the running engine: an upload to a
// project or to the media library and a project export answer 507 with the
// folder the write went to and the space left there, and leave no partial
// file. The full disk is a small file system mounted over that folder.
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

}  // namespace
