// The settings, media library and media routes in the running engine, behind
// its access-token gate: uploads stream through the gate, and media elements
// reach their files with stream tickets.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "auth_standin.h"
#include "base/hashing.h"
#include "base/http_client.h"
#include "support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct MediaAnswer {
  long status = 0;
  json body;
  std::string text;
};

class MediaEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<e2e::AuthStandin>(json{{"alice-token", e2e::standin_user("alice")}});
    port_ = e2e::free_port();
    engine_ = std::make_unique<e2e::Program>(
        std::vector<std::string>{e2e::bin("quorvane-engine"), std::to_string(port_)},
        e2e::engine_env(data_.path(), {{"QUORVANE_AUTH_SERVER", standin_->url() + "/"},
                                       {"QUORVANE_DB_PATH", (data_.path() / "quorvane.db").string()}}));
    ASSERT_EQ(e2e::wait_http(port_), 200) << engine_->output();
  }

  MediaAnswer call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
              const std::string& content_type = "application/json", bool bearer = true) {
    base::HttpRequest r{.method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + target};
    if (bearer) r.headers.emplace_back("Authorization", "Bearer alice-token");
    if (body) {
      r.body = body;
      r.headers.emplace_back("Content-Type", content_type);
    }
    auto res = base::http_request(r);
    return {res.status, json::parse(res.body, nullptr, false), res.body};
  }

  e2e::TempDir data_;
  std::unique_ptr<e2e::AuthStandin> standin_;
  int port_ = 0;
  std::unique_ptr<e2e::Program> engine_;
};

TEST_F(MediaEngine, UploadThroughTheGateThenPlayWithATicket) {
  const std::string bytes = base::random_bytes(300000);
  const std::string form = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"tone.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" + bytes + "\r\n--b0undary--\r\n";
  auto refused = call("POST", "/api/media-assets", form, "multipart/form-data; boundary=b0undary", false);
  EXPECT_EQ(refused.status, 401);
  auto created = call("POST", "/api/media-assets?name=Tone", form, "multipart/form-data; boundary=b0undary");
  ASSERT_EQ(created.status, 201) << created.text;
  EXPECT_EQ(created.body["content_hash"], base::sha256_hex(bytes));
  const std::string id = created.body["id"];
  const std::string stored = created.body["stored_path"];
  EXPECT_EQ(fs::path(stored).parent_path(), data_.path() / "media-library");

  const std::string ticket = call("POST", "/api/auth/ticket", "").body["ticket"];
  const std::string with_ticket = "ticket=" + base::url_encode(ticket);
  auto preview = call("GET", "/api/media-assets/" + id + "/preview?" + with_ticket, std::nullopt, "", false);
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.text, bytes);
  auto played = call("GET", "/api/media/audio?path=" + base::url_encode(stored) + "&" + with_ticket, std::nullopt, "",
                     false);
  EXPECT_EQ(played.status, 200);
  EXPECT_EQ(played.text, bytes);
  // A ticket opens only the allow-listed media routes.
  EXPECT_EQ(call("GET", "/api/media-assets/" + id + "?" + with_ticket, std::nullopt, "", false).status, 401);

  // Confining the browse roots elsewhere keeps the library playable.
  auto confined = call("PUT", "/api/settings", json{{"updates", {{"assets.browse_roots", "/srv/none"}}}}.dump());
  ASSERT_EQ(confined.status, 200) << confined.text;
  EXPECT_EQ(call("GET", "/api/media/audio?path=" + base::url_encode(stored)).status, 200);
  EXPECT_EQ(call("GET", "/api/media/audio?path=/etc/x.wav").status, 403);
  EXPECT_EQ(call("DELETE", "/api/media-assets/" + id).status, 204);
  EXPECT_FALSE(fs::exists(stored));
}

}  // namespace
