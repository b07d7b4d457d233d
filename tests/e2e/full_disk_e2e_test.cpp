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

#include "auth_standin.h"
#include "base/hashing.h"
#include "base/http_client.h"
#include "support.h"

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

struct FullDiskAnswer {
  long status = 0;
  json body;
  std::string text;
};

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<e2e::AuthStandin>(json{{"alice-token", e2e::standin_user("alice")}});
    port_ = e2e::free_port();
    engine_ = std::make_unique<e2e::Program>(
        std::vector<std::string>{e2e::bin("quorvane-engine"), std::to_string(port_)},
        e2e::engine_env(data_.path(), {{"QUORVANE_AUTH_SERVER", standin_->url() + "/"},
                                       {"QUORVANE_DB_PATH", (data_.path() / "quorvane.db").string()},
                                       {"PELLOWIN_DATA_DIR", (data_.path() / "core").string()}}));
    ASSERT_EQ(e2e::wait_http(port_), 200) << engine_->output();
  }

  FullDiskAnswer call(const std::string& method, const std::string& target,
                      std::optional<std::string> body = std::nullopt,
                      const std::string& content_type = "application/json") {
    base::HttpRequest r{.method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + target};
    r.headers.emplace_back("Authorization", "Bearer alice-token");
    if (body) {
      r.body = body;
      r.headers.emplace_back("Content-Type", content_type);
    }
    auto res = base::http_request(r);
    return {res.status, json::parse(res.body, nullptr, false), res.body};
  }

  FullDiskAnswer upload(const std::string& target, const std::string& filename, const std::string& bytes) {
    const std::string form = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--b0undary--\r\n";
    return call("POST", target, form, "multipart/form-data; boundary=b0undary");
  }

  e2e::TempDir data_;
  std::unique_ptr<e2e::AuthStandin> standin_;
  int port_ = 0;
  std::unique_ptr<e2e::Program> engine_;
};

TEST_F(FullDisk, UploadsAndExportsSayTheDiskIsFullAndWhereAndLeaveNoFile) {
  ASSERT_TRUE(full_disk_private_mounts) << "a mount namespace of its own needs root";
  auto made = call("POST", "/api/projects", json{{"name", "Full"}}.dump());
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["meta"]["id"];
  const fs::path assets = data_.path() / "quorvane-projects" / id / "assets";
  const fs::path exports = data_.path() / "exports";
  // Random bytes: gzip cannot shrink them below the disk's size.
  const std::string big = base::random_bytes(5 << 19);

  struct Case {
    std::string name;
    fs::path folder;  // where the small disk goes
    std::function<FullDiskAnswer()> act;
    std::string retry;
  };
  const std::vector<Case> cases = {
      {"project asset upload", assets, [&] { return upload("/api/projects/" + id + "/assets", "big.bin", big); },
       "upload again"},
      {"media library upload", data_.path() / "media-library",
       [&] { return upload("/api/media-assets", "tone.wav", big); }, "upload again"},
      {"project export", exports,
       [&] {
         std::ofstream(assets / "big.bin", std::ios::binary) << big;
         auto set = call("PUT", "/api/settings", json{{"updates", {{"backup.export_dir", exports.string()}}}}.dump());
         EXPECT_EQ(set.status, 200) << set.text;
         return call("POST", "/api/backups/project/" + id + "/export");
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
  EXPECT_EQ(call("GET", "/api/media-assets").body, json::array());
}

}  // namespace
