/*
 * Runs the settings and asset routes in-process: requests are built by hand and passed straight to
 * the app's handler, and the status, parsed body and raw text come back together. The tests share
 * one settings table, which is emptied before each of them, so each starts from the defaults. Most
 * then change settings with a PUT and look at the result through a later GET. The asset tests add
 * a folder of sample files and use the same PUT to switch browsing from unconfined to confined.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pellowin_core/paths.h"
#include "base/env.h"
#include "pellowin_core/settings.h"
#include "server/db.h"
#include "api/assets.h"
#include "api/settings.h"
#include "server/tests/engine_data.h"
#include "tessarine_shared/http_app.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessarine_shared::Request;

using server_tests::data_root;

// Keeps the raw text beside the parsed body because nlohmann::json sorts object keys: the order in
// which the server wrote them can only be checked in the text.
struct SettingsRoutesAnswer {
  int status;
  json body;
  std::string text;
};

class SettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    data_root();
    ::unsetenv("QUORVANE_HOSTED");
    app_.include_router(api::settings_router(), "/api");
    app_.include_router(api::assets_router(), "/api");
    auto db = api::settings_db();
    // Stored rows would otherwise carry over into the next test, and the checks that settings
    // equal defaults would fail.
    db.execute("DELETE FROM settings");
  }

  SettingsRoutesAnswer call(const std::string& method, const std::string& target, const std::string& body = "") const {
    Request r;
    r.method = method;
    tessarine_shared::set_target(r, target);
    r.body = body;
    auto res = app_.handle(r);
    // json::parse throws on empty input, so an empty response body becomes a null json instead.
    return {res.status, res.body.empty() ? json() : json::parse(res.body), res.body};
  }
  // The json object sorts its keys, so updates sent this way arrive alphabetically whatever order
  // the test wrote. Tests that depend on order or on a repeated key pass raw text to call()
  // instead.
  SettingsRoutesAnswer put(const json& updates) const { return call("PUT", "/api/settings", json{{"updates", updates}}.dump()); }
  std::string home() const { return base::env::expand_user("~").string(); }

  tessarine_shared::HttpApp app_{"test", "0"};
};

TEST_F(SettingsRoutes, GetAnswersTheDefaultsInTheirOwnOrder) {
  auto got = call("GET", "/api/settings");
  EXPECT_EQ(got.status, 200);
  // rfind with position 0 can only match at the very start, so this is a prefix check. The order
  // device, tts, musetalk is not alphabetical, which is why it is made on the text.
  EXPECT_EQ(got.text.rfind(R"({"settings":{"device":"cuda","tts":{"speed":1.1,"nfe_steps":32},"musetalk")", 0), 0u)
      << got.text.substr(0, 120);
  EXPECT_NE(got.text.find(R"("defaults":{"device":"cuda")"), std::string::npos);
  EXPECT_EQ(got.body["settings"], got.body["defaults"]);
}

TEST_F(SettingsRoutes, UpdatesAreAllOrNothing) {
  struct Case {
    json updates;
    int status;
    std::string detail;  // for a 400
  };
  // Values are refused rather than rounded: 32.5 does not become 32. When several updates fail,
  // their messages are joined with "; " in the order they arrive, so device comes before tts.speed
  // although the case lists it second.
  const std::vector<Case> cases = {
      {{{"tts.nfe_steps", 0}}, 400, "tts.nfe_steps must be at least 1."},
      {{{"tts.nfe_steps", 32.5}}, 400, "tts.nfe_steps: invalid literal for int() with base 10: '32.5'"},
      {{{"enhance.enabled", "maybe"}}, 400, "enhance.enabled: Expected boolean value, got: maybe"},
      {{{"tts.speed", "nan"}}, 400, "tts.speed: Expected a finite number, got: nan"},
      {{{"tts.speed", "-Infinity"}}, 400, "tts.speed: Expected a finite number, got: -Infinity"},
      {{{"tts", "fast"}}, 400, "tts: 'tts' is a settings group"},
      {{{"device.kind", "x"}}, 400, "device.kind: 'device.kind'"},
      {{{"assets.intro_video", {{"a", 1}}}}, 400, "assets.intro_video: expected a filesystem path string"},
      {{{"assets.intro_video", nullptr}}, 400, "assets.intro_video: expected a filesystem path string"},
      {{{"assets.intro_video", "clips/intro.mp4"}}, 400, "assets.intro_video must be an absolute path."},
      {{{"tts.speed", 0}, {"device", "tpu"}},
       400,
       "device should be cuda or cpu.; tts.speed must be greater than 0."},
      // The first update is fine; the second spoils the whole request.
      {{{"device", "cpu"}, {"photo.size", "big"}}, 400, "photo.size: invalid literal for int() with base 10: 'big'"},
  };
  for (const auto& c : cases) {
    auto got = put(c.updates);
    EXPECT_EQ(got.status, c.status) << c.updates;
    EXPECT_EQ(got.body["detail"], c.detail) << c.updates;
  }
  // One read after all the cases is enough: had any refused request stored something, even the
  // valid device value of the last one, settings would differ from defaults.
  auto stored = call("GET", "/api/settings").body;
  EXPECT_EQ(stored["settings"], stored["defaults"]);
  // A body of the wrong shape gets 422, while a well-formed update with a bad value gets 400.
  EXPECT_EQ(call("PUT", "/api/settings", R"({"updates": 5})").status, 422);
}

TEST_F(SettingsRoutes, UpdatesApplyInOrderAndAreSaved) {
  // Raw text, because a json object could hold neither this key order nor enhance.enabled twice.
  auto got = call("PUT", "/api/settings",
                  R"({"updates": {"tts.nfe_steps": "40", "enhance.enabled": "on", "custom.z": 1, "custom.a": "two",
                      "assets.intro_video": "\"~/intro.mp4\"", "assets.browse_roots": "/a::/b",
                      "enhance.enabled": true}})");
  ASSERT_EQ(got.status, 400) << got.text;  // /a and /b are roots now, and the intro lies outside them
  // custom.z is sent before custom.a so that keeping the order of arrival can be told from
  // sorting.
  got = call("PUT", "/api/settings",
             R"({"updates": {"custom.z": 1, "assets.intro_video": "\"~/intro.mp4\"", "tts.nfe_steps": "40",
                 "enhance.enabled": "on", "custom.a": "two"}})");
  ASSERT_EQ(got.status, 200) << got.text;
  // A reference into got.body, so it must not be used once got is assigned again below.
  const json& s = got.body["settings"];
  // The string "40" is stored as the number 40, and "on" as true.
  EXPECT_EQ(s["tts"]["nfe_steps"], 40);
  EXPECT_EQ(s["enhance"]["enabled"], true);
  // The value arrived wrapped in its own double quotes and with a leading "~"; the quotes are
  // stripped and the home folder is filled in.
  EXPECT_EQ(s["assets"]["intro_video"], home() + "/intro.mp4");
  EXPECT_LT(got.text.find(R"("z":1)"), got.text.find(R"("a":"two")"));
  EXPECT_EQ(call("GET", "/api/settings").body["settings"], s);

  // The intro path is cleared in the same request, since the one stored above lies outside /a and
  // /b. The empty entry between the two colons is dropped from the roots.
  got = put({{"assets.browse_roots", "/a::/b"}, {"assets.intro_video", ""}});
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body["settings"]["assets"]["browse_roots"], "/a:/b");
}

TEST_F(SettingsRoutes, ResetNamesKnownKeysOrEverything) {
  // A PUT accepts custom keys, but a reset by name does not know them.
  ASSERT_EQ(put({{"tts.speed", 2}, {"custom.flag", true}}).status, 200);
  auto refused = call("POST", "/api/settings/reset", R"({"keys": ["tts.speed", "custom.flag"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "Unknown setting: custom.flag");
  // tts.speed was a valid name and came first, yet it keeps its 2: one unknown key stops the whole
  // reset.
  EXPECT_EQ(call("GET", "/api/settings").body["settings"]["tts"]["speed"], 2.0);

  auto one = call("POST", "/api/settings/reset", R"({"keys": ["tts.speed"]})");
  EXPECT_EQ(one.body["settings"]["tts"]["speed"], 1.1);
  EXPECT_EQ(one.body["settings"]["custom"]["flag"], true);

  // A missing, empty or null key list each means everything.
  for (const char* body : {"{}", R"({"keys": []})", R"({"keys": null})"}) {
    // Changed again on every pass so that each reset has something to undo. On the first pass
    // custom.flag is still stored as well.
    ASSERT_EQ(put({{"device", "cpu"}}).status, 200);
    auto all = call("POST", "/api/settings/reset", body);
    EXPECT_EQ(all.status, 200) << body;
    EXPECT_EQ(all.body["settings"], all.body["defaults"]) << body;
  }
}

TEST_F(SettingsRoutes, OverlappingUpdatesOfDifferentKeysAreAllKept) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element, so the vector never
  // reallocates and needs no lock.
  std::vector<int> statuses(16);
  // i is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { statuses[i] = put({{"custom.k" + std::to_string(i), i}}).status; });
  for (auto& t : threads) t.join();
  // Had two requests each read all settings and written them all back, the later write would have
  // dropped the other's key.
  auto custom = call("GET", "/api/settings").body["settings"]["custom"];
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(statuses[i], 200);
    EXPECT_EQ(custom["k" + std::to_string(i)], i) << custom;
  }
}

class AssetRoutes : public SettingsRoutes {
 protected:
  void SetUp() override {
    // The base version must be called explicitly, as this override replaces it: it mounts the
    // routers and empties the table.
    SettingsRoutes::SetUp();
    // gtest builds a new fixture for each test, so the counter is static to keep counting. The
    // process id keeps test programs running side by side apart.
    dir_ = data_root() / ("browse-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_ / "Clips");
    // Mixed case, a dot file and several suffixes, so that filtering, hiding and sorting each have
    // something to act on.
    for (const char* name : {"b.MP4", "a.mp4", ".hidden.mp4", "Notes.txt", "c.mov"}) std::ofstream(dir_ / name) << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(AssetRoutes, ListingFiltersBySuffixAndSortsByLowerCasedName) {
  // Decodes to " .mp4,, ": blanks around a suffix are trimmed and empty entries ignored. The
  // hidden file is left out although its suffix matches.
  auto got = call("GET", "/api/assets/browse?path=" + dir_.string() + "&exts=%20.mp4%2C%2C%20");
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body["dirs"], json({"Clips"}));
  EXPECT_EQ(got.body["files"], json({"a.mp4", "b.MP4"}));
  EXPECT_EQ(got.body["path"], fs::canonical(dir_).string());
  EXPECT_EQ(got.body["parent"], fs::canonical(dir_).parent_path().string());
  EXPECT_EQ(got.body["confined"], false);

  // Suffixes match whatever their case, in the request as well as in the file name.
  auto two = call("GET", "/api/assets/browse?path=" + dir_.string() + "&exts=.MP4,%20.mov%20");
  EXPECT_EQ(two.body["files"], json({"a.mp4", "b.MP4", "c.mov"}));
  auto all = call("GET", "/api/assets/browse?path=" + dir_.string());
  // Plain byte order would put "Notes.txt" first, since capitals sort before small letters.
  EXPECT_EQ(all.body["files"], json({"a.mp4", "b.MP4", "c.mov", "Notes.txt"}));
}

TEST_F(AssetRoutes, UnconfinedBrowsingStartsAtTheDefaultRootsAndReachesTheFileSystemRoot) {
  auto roots = call("GET", "/api/assets/roots").body;
  EXPECT_EQ(roots, json({pellowin_core::APP_DATA_DIR().string(), server::PROJECTS_DIR().string(), home()}));
  auto top = call("GET", "/api/assets/browse?path=/");
  EXPECT_EQ(top.status, 200);
  EXPECT_EQ(top.body["path"], "/");
  // The root has no folder above it, so parent is null instead of "/" again.
  EXPECT_TRUE(top.body["parent"].is_null());
  EXPECT_EQ(top.body["roots"], roots);
  // Not a folder: the home folder is listed instead.
  EXPECT_EQ(call("GET", "/api/assets/browse?path=" + (dir_ / "a.mp4").string()).body["path"],
            fs::canonical(home()).string());
}

TEST_F(AssetRoutes, ConfinedBrowsingStaysInsideTheRoots) {
  ASSERT_EQ(put({{"assets.browse_roots", dir_.string()}}).status, 200);
  EXPECT_EQ(call("GET", "/api/assets/roots").body, json({dir_.string()}));

  auto first = call("GET", "/api/assets/browse");
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["path"], fs::canonical(dir_).string());
  // The folder does have a parent on disk, but a root is the top of what may be browsed.
  EXPECT_TRUE(first.body["parent"].is_null());
  EXPECT_EQ(first.body["confined"], true);
  auto inner = call("GET", "/api/assets/browse?path=" + (dir_ / "Clips").string());
  EXPECT_EQ(inner.body["parent"], fs::canonical(dir_).string());

  // The second path starts inside the root and climbs out: Clips/.. is the root itself, the next
  // ".." its parent. The missing folder lies inside, yet gets the same 403 instead of the fallback
  // to the home folder seen when unconfined.
  for (const fs::path& outside : {dir_ / ".." , dir_ / "Clips" / ".." / ".." / "etc", fs::path("/"),
                                  dir_ / "missing-folder"}) {
    auto got = call("GET", "/api/assets/browse?path=" + outside.string());
    EXPECT_EQ(got.status, 403) << outside;
    EXPECT_EQ(got.body["detail"], "Path is outside the allowed asset folders.");
  }
}

TEST_F(AssetRoutes, StatusOfPathSettings) {
  auto unset = call("GET", "/api/assets/status?key=assets.intro_video");
  // expects_file is false as long as no value is set, and turns true below once the path names a
  // video file.
  EXPECT_EQ(unset.body, (json{{"key", "assets.intro_video"}, {"value", ""}, {"set", false}, {"exists", false},
                              {"is_file", false}, {"expects_file", false}}));
  ASSERT_EQ(put({{"assets.intro_video", (dir_ / "a.mp4").string()}}).status, 200);
  auto set = call("GET", "/api/assets/status?key=assets.intro_video").body;
  EXPECT_TRUE(set["set"] && set["exists"] && set["is_file"] && set["expects_file"]) << set;

  // tts.speed is a real setting but holds no path, hence 400; leaving the key out altogether is a
  // 422.
  auto bad = call("GET", "/api/assets/status?key=tts.speed");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["detail"], "Not a path setting: tts.speed");
  EXPECT_EQ(call("GET", "/api/assets/status").status, 422);
}

}  // namespace
