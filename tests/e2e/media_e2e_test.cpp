// The settings, media library and media routes in the running engine, behind
// its access-token gate: uploads stream through the gate, and media elements
// reach their files with stream tickets.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/sqlite.h"
#include "gated_engine.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class MediaEngine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(engine_.start(), 200) << engine_.output(); }

  e2e::GatedEngine engine_;
};

TEST_F(MediaEngine, UploadThroughTheGateThenPlayWithATicket) {
  const std::string bytes = base::random_bytes(300000);
  auto refused = engine_.upload("/api/media-assets", "tone.wav", bytes, "audio/wav", false);
  EXPECT_EQ(refused.status, 401);
  auto created = engine_.upload("/api/media-assets?name=Tone", "tone.wav", bytes, "audio/wav");
  ASSERT_EQ(created.status, 201) << created.text;
  EXPECT_EQ(created.body["content_hash"], base::sha256_hex(bytes));
  const std::string id = created.body["id"];
  const std::string stored = created.body["stored_path"];
  EXPECT_EQ(fs::path(stored).parent_path(), engine_.data() / "media-library");

  const std::string ticket = engine_.call("POST", "/api/auth/ticket", "").body["ticket"];
  const std::string with_ticket = "ticket=" + base::url_encode(ticket);
  auto preview = engine_.call("GET", "/api/media-assets/" + id + "/preview?" + with_ticket, std::nullopt, "", false);
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.text, bytes);
  auto played = engine_.call("GET", "/api/media/audio?path=" + base::url_encode(stored) + "&" + with_ticket,
                             std::nullopt, "", false);
  EXPECT_EQ(played.status, 200);
  EXPECT_EQ(played.text, bytes);
  // A ticket opens only the allow-listed media routes.
  EXPECT_EQ(engine_.call("GET", "/api/media-assets/" + id + "?" + with_ticket, std::nullopt, "", false).status, 401);

  // Confining the browse roots elsewhere keeps the library playable.
  auto confined =
      engine_.call("PUT", "/api/settings", json{{"updates", {{"assets.browse_roots", "/srv/none"}}}}.dump());
  ASSERT_EQ(confined.status, 200) << confined.text;
  EXPECT_EQ(engine_.call("GET", "/api/media/audio?path=" + base::url_encode(stored)).status, 200);
  EXPECT_EQ(engine_.call("GET", "/api/media/audio?path=/etc/x.wav").status, 403);
  EXPECT_EQ(engine_.call("DELETE", "/api/media-assets/" + id).status, 204);
  EXPECT_FALSE(fs::exists(stored));
}

// An engine exposed beyond this machine (QUORVANE_HOSTED) reads project
// media only from its allowed folders: a save naming a file elsewhere is
// refused naming the field, and a render or scene preview whose project
// names one (saved while the project held its own copy of the file, since
// removed) starts nothing.
TEST(HostedEngine, MediaOutsideTheAllowedFoldersIsRefusedAtTheSaveAndAtTheRender) {
  e2e::GatedEngine engine;
  e2e::TempDir outside;
  const fs::path picture = outside.path() / "secret.png";
  std::ofstream(picture) << "secret";
  ASSERT_EQ(engine.start({{"QUORVANE_HOSTED", "1"}, {"HOME", (engine.data() / "home").string()}}), 200)
      << engine.output();
  auto made = engine.call("POST", "/api/projects", json{{"name", "Hosted"}}.dump());
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["meta"]["id"];
  const auto save_card = [&](const std::string& path) {
    const json card = {{"id", "m1"}, {"type", "media_card"}, {"path", path}, {"duration", 2.0}};
    return engine.call("PUT", "/api/projects/" + id, json{{"scenes", {card}}}.dump());
  };
  for (const std::string path : {std::string("/etc/hostname"), std::string("../../../quorvane.db"), picture.string()}) {
    auto refused = save_card(path);
    EXPECT_EQ(refused.status, 422) << path << " " << refused.text;
    EXPECT_EQ(refused.body["detail"][0]["loc"], json({"body", "scenes", 0, "path"})) << refused.text;
  }

  ASSERT_EQ(engine.upload("/api/projects/" + id + "/assets", "secret.png", "own copy", "image/png").status, 201);
  ASSERT_EQ(save_card(picture.string()).status, 200);
  fs::remove(engine.data() / "quorvane-projects" / id / "assets" / "secret.png");
  for (const std::string route : {"/render?force=true", "/scenes/m1/preview"}) {
    auto render = engine.call("GET", "/api/projects/" + id + route);
    EXPECT_EQ(render.status, 403) << route << " " << render.text;
    EXPECT_EQ(render.body.value("detail", "").rfind("scenes[0].path must name a file inside an allowed asset folder", 0),
              0u)
        << route << " " << render.text;
  }
}

// Nor does it let a demo capture open a local file: a save whose capture
// address names one is refused naming the field, wherever in the scene or its
// choreography it stands, and a render or scene preview of a project that
// holds one (saved before the engine was exposed) starts nothing. Web addresses and capture
// documents stay open.
TEST(HostedEngine, CaptureAddressesOfLocalFilesAreRefusedAtTheSaveAndAtTheRender) {
  e2e::GatedEngine engine;
  ASSERT_EQ(engine.start({{"QUORVANE_HOSTED", "1"}, {"HOME", (engine.data() / "home").string()}}), 200)
      << engine.output();
  auto made = engine.call("POST", "/api/projects", json{{"name", "Hosted demo"}}.dump());
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["meta"]["id"];
  const auto demo = [](const json& fields) {
    json scene = {{"id", "d1"}, {"type", "demo"}, {"duration", 2.0}};
    scene.update(fields);
    return scene;
  };
  const auto steps = [](const std::string& path) {
    return json::array({{{"action", "wait"}}, {{"action", "navigate"}, {"path", path}}});
  };
  struct Case {
    json scene;
    json loc;  // the field refused after "body", "scenes", 0; null for a save that passes
  };
  const std::vector<Case> cases = {
      {demo({{"base_url", "sql://capture-document/page"}}), nullptr},
      {demo({{"base_url", "http://127.0.0.1:3000"}, {"choreography", {{"steps", steps("/next")}}}}), nullptr},
      {demo({{"base_url", "file:///etc/passwd"}}), {"base_url"}},
      {demo({{"choreography", {{"base_url", " FILE:///etc/passwd"}}}}), {"choreography", "base_url"}},
      {demo({{"choreography", {{"steps", steps("file:///etc/passwd")}}}}), {"choreography", "steps", 1, "path"}},
      {demo({{"choreography", steps("file:///etc/passwd")}}), {"choreography", 1, "path"}},
      {demo({{"choreography", {{"auth", {{"path", "view-source:file:///etc/passwd"}}}}}}),
       {"choreography", "auth", "path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene.dump());
    auto saved = engine.call("PUT", "/api/projects/" + id, json{{"scenes", {c.scene}}}.dump());
    if (c.loc.is_null()) {
      EXPECT_EQ(saved.status, 200) << saved.text;
      continue;
    }
    EXPECT_EQ(saved.status, 422) << saved.text;
    json loc = {"body", "scenes", 0};
    loc.insert(loc.end(), c.loc.begin(), c.loc.end());
    EXPECT_EQ(saved.body["detail"][0]["loc"], loc) << saved.text;
    EXPECT_NE(saved.body["detail"][0]["msg"].get<std::string>().find(
                  " must be a web address: a confined engine's capture opens no local file"),
              std::string::npos)
        << saved.text;
  }

  {
    auto db = base::Connection::open(engine.data() / "quorvane.db");
    db.execute("UPDATE projects SET scenes = ? WHERE id = ?",
               {json::array({demo({{"base_url", "file:///etc/passwd"}})}).dump(), id});
  }
  for (const std::string route : {"/render?force=true", "/scenes/d1/preview"}) {
    auto render = engine.call("GET", "/api/projects/" + id + route);
    EXPECT_EQ(render.status, 403) << route << " " << render.text;
    EXPECT_EQ(render.body.value("detail", ""),
              "scenes[0].base_url must be a web address: a confined engine's capture opens no local file, and "
              "'file:///etc/passwd' names one.")
        << route << " " << render.text;
  }
}

// A campaign's commit is a save like any other: a panel whose media lies
// outside the allowed folders is refused naming the field, with no project
// made, and a campaign folder is read only inside them, refused before the
// engine looks whether it exists, so no answer tells what lies outside.
TEST(HostedEngine, ACampaignReadsAndCommitsOnlyWhatLiesInsideTheAllowedFolders) {
  e2e::GatedEngine engine;
  e2e::TempDir outside;
  std::ofstream(outside.path() / "STORYBOARD.16x9.md") << "---\nvoice: v\n---\n## Panel 1 — Private\n- duration: 4\n";
  ASSERT_EQ(engine.start({{"QUORVANE_HOSTED", "1"}, {"HOME", (engine.data() / "home").string()}}), 200)
      << engine.output();
  const auto projects = [&] { return engine.call("GET", "/api/projects").text; };
  const std::string before = projects();
  const std::string board = "---\nvoice: v\n---\n## Panel 1 — Clip\n- duration: 4\n- renderer: media_card\n"
                            "- src: /etc/hostname\n";
  const auto compile = [&](const json& body) { return engine.call("POST", "/api/campaigns/compile", body.dump()); };
  auto dry = compile({{"storyboard", board}});
  EXPECT_EQ(dry.status, 200) << dry.text;
  auto committed = compile({{"storyboard", board}, {"dry_run", false}, {"allow_stubs", true}});
  EXPECT_EQ(committed.status, 422) << committed.text;
  EXPECT_EQ(committed.body["detail"][0]["loc"], json({"scenes", 0, "path"})) << committed.text;
  EXPECT_EQ(committed.body["detail"][0]["input"], "/etc/hostname") << committed.text;
  EXPECT_EQ(projects(), before);

  const std::string inside_missing = (engine.data() / "quorvane-projects" / "no-campaign").string();
  const std::vector<std::pair<std::string, int>> folders = {
      {outside.path().string(), 403},
      {"/etc", 403},
      {(outside.path() / "missing").string(), 403},
      {inside_missing, 404},
  };
  for (const auto& [folder, status] : folders) {
    auto answer = compile({{"campaign_dir", folder}, {"dry_run", false}, {"allow_stubs", true}});
    EXPECT_EQ(answer.status, status) << folder << " " << answer.text;
    if (status == 403)
      EXPECT_EQ(answer.body["detail"], "campaign_dir must lie inside an allowed asset folder; '" + folder +
                                           "' lies outside them.");
  }
  EXPECT_EQ(projects(), before);
}

}  // namespace
