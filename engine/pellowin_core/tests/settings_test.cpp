/*
 * Checks the settings document from storage to use: loading over defaults, saving, typed changes
 * by dotted key, path clean-up, the doctor's findings, confinement to browse roots and the music
 * tunables. Each test starts from a copy of the defaults or from text stored in a database under a
 * temporary HOME, changes it and compares the outcome. The fixture clears QUORVANE_HOSTED before
 * and after each test, because that switch alone changes confinement. A recurring theme is bad
 * input: loading falls back, changing throws and leaves the document alone, and the doctor only
 * reports.
 */
#include "pellowin_core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "pellowin_core/paths.h"
#include "support/process_env.h"

namespace pellowin_core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("q-settings-" + base::random_hex(12));
    fs::create_directories(tmp_ / "home");
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::unsetenv("QUORVANE_HOSTED");
    db_path_ = tmp_ / "quorvane.db";
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_HOSTED");
    // Idle connections are closed before the folder goes, so none is left holding a deleted
    // database file.
    base::close_idle_connections();
    fs::remove_all(tmp_);
  }
  // HOME goes back when the test ends: the bootstrap tests of this binary
  // read the home folder of the whole process.
  qtest::SavedProcessEnv saved_env_;
  // Creates the table when it is missing, so a test may call this or store() first. The check on
  // id limits the table to a single row.
  base::Connection open() {
    auto db = base::Connection::open(db_path_);
    db.exec_script("CREATE TABLE IF NOT EXISTS settings (id INTEGER PRIMARY KEY CHECK (id = 1), data TEXT NOT NULL DEFAULT '{}')");
    return db;
  }
  // Replaces the one row and does not look at the text, which lets tests store documents that
  // cannot be read.
  void store(const std::string& text) {
    auto db = open();
    db.execute("INSERT OR REPLACE INTO settings (id, data) VALUES (1, ?)", {text});
  }
  Json defaults() const { return DEFAULT_SETTINGS(); }
  std::string home() const { return (tmp_ / "home").string(); }

  fs::path tmp_;
  fs::path db_path_;
};

// Merging works inside groups: the stored speed wins while its neighbour nfe_steps keeps the
// default 32. The stored text puts custom first and device last, but the result follows the
// default order, with unknown groups after it.
TEST_F(SettingsTest, LoadMergesTheStoredDocumentOverTheDefaultsInDefaultOrder) {
  store(R"({"custom": {"b": 1}, "tts": {"speed": 1.3}, "device": "cpu"})");
  auto db = open();
  Json doc = load_settings(db);
  EXPECT_EQ(doc["tts"]["speed"], 1.3);
  EXPECT_EQ(doc["tts"]["nfe_steps"], 32);
  EXPECT_EQ(doc["device"], "cpu");
  EXPECT_EQ(doc["music"], DEFAULT_SETTINGS()["music"]);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "device");
  EXPECT_EQ(keys[keys.size() - 2], "render");
  EXPECT_EQ(keys.back(), "custom");

  // Text that is not JSON and valid JSON that is not an object are treated alike: the defaults
  // come back and nothing is thrown.
  for (const char* unreadable : {"not json", "[1, 2]", "\"text\""}) {
    store(unreadable);
    EXPECT_EQ(load_settings(db), DEFAULT_SETTINGS()) << unreadable;
  }
}

TEST_F(SettingsTest, SaveWritesSortedKeysAndKeepsIntegersApartFromNumbers) {
  auto db = open();
  save_settings(db, DEFAULT_SETTINGS());
  std::string text = *db.query_one("SELECT data FROM settings WHERE id = 1")->text("data");
  // Saved keys are sorted, unlike the order that loading gives, so assets comes first and not
  // device.
  EXPECT_EQ(text.rfind(R"({"assets": {"browse_roots": "", "intro_video": ""}, "backup")", 0), 0u) << text;
  // A decimal number must keep its ".0" on disk. Written as 1, it could come back as an integer
  // and change how later text is coerced.
  EXPECT_NE(text.find(R"("expression_scale": 1.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("nfe_steps": 32, "speed": 1.1)"), std::string::npos);
  EXPECT_EQ(load_settings(db), DEFAULT_SETTINGS());
}

TEST_F(SettingsTest, SetSettingCoercesTextToTheDefaultsType) {
  struct Case {
    std::string key, text;
    std::variant<Json, std::string> want;  // the stored value, or the value error's message
  };
  // The type of the default decides: an integer refuses "32.5" and "1e3", a decimal turns "2" into
  // 2.0, and a string keeps "42" as text. "1e999" overflows to infinity and is refused like "inf".
  // Keys without a default are read as JSON, and text that does not parse, such as hello, is
  // stored as a string.
  const std::vector<Case> cases = {
      {"tts.nfe_steps", "40", Json(40)},
      {"tts.nfe_steps", " -3 ", Json(-3)},
      {"tts.nfe_steps", "32.5", std::string("invalid literal for int() with base 10: '32.5'")},
      {"tts.nfe_steps", "1e3", std::string("invalid literal for int() with base 10: '1e3'")},
      {"tts.speed", "2", Json(2.0)},
      {"tts.speed", " 1.5e0 ", Json(1.5)},
      {"tts.speed", "fast", std::string("could not convert string to float: 'fast'")},
      {"tts.speed", "0x10", std::string("could not convert string to float: '0x10'")},
      {"tts.speed", "nan", std::string("Expected a finite number, got: nan")},
      {"tts.speed", "inf", std::string("Expected a finite number, got: inf")},
      {"tts.speed", "-Infinity", std::string("Expected a finite number, got: -Infinity")},
      {"tts.speed", "1e999", std::string("Expected a finite number, got: 1e999")},
      {"enhance.enabled", "on", Json(true)},
      {"enhance.enabled", " YES", Json(true)},
      {"enhance.enabled", "0", Json(false)},
      {"enhance.enabled", "maybe", std::string("Expected boolean value, got: maybe")},
      {"device", "42", Json("42")},
      {"tts", "x", std::string("'tts' is a settings group")},
      {"render_cache.rollout", "{}", std::string("'render_cache.rollout' is a settings group")},
      {"custom.limit", "[1, 2]", Json::parse("[1, 2]")},
      {"custom.label", "hello", Json("hello")},
      {"custom.flag", "true", Json(true)},
  };
  for (const auto& c : cases) {
    Json doc = defaults();
    const Json before = doc;
    if (std::holds_alternative<Json>(c.want)) {
      Json got = set_setting(doc, c.key, c.text);
      EXPECT_EQ(got, std::get<Json>(c.want)) << c.key << " = " << c.text;
      // The returned value has to be the one stored, so a caller can show it without reading the
      // document again.
      EXPECT_EQ(get_setting(doc, c.key), got) << c.key;
    } else {
      try {
        set_setting(doc, c.key, c.text);
        ADD_FAILURE() << c.key << " = " << c.text << " was accepted";
      } catch (const SettingValueError& e) {
        EXPECT_EQ(std::string(e.what()), std::get<std::string>(c.want));
      }
      // A refused value must leave the document exactly as it was.
      EXPECT_EQ(doc, before) << c.key;
    }
  }
  // A stored value without a default decides the type of the next one.
  Json doc = defaults();
  // With no default, "5" is read as the JSON integer 5. From then on the key is an integer, so
  // "seven" is refused, although a new key would have taken it as text.
  set_setting(doc, "custom.count", "5");
  EXPECT_EQ(set_setting(doc, "custom.count", "7"), 7);
  EXPECT_THROW(set_setting(doc, "custom.count", "seven"), SettingValueError);
  // A null carries no type, so the next text is read as JSON again.
  doc["custom"]["empty"] = nullptr;
  EXPECT_EQ(set_setting(doc, "custom.empty", "{\"a\": 1}"), Json::parse(R"({"a": 1})"));
}

TEST_F(SettingsTest, KeysThatCannotBeWalkedAreKeyErrors) {
  Json doc = defaults();
  // Both keys try to step below a plain value. The error text is the whole key, not just the part
  // that failed.
  for (const char* key : {"device.x", "tts.speed.deeper"}) {
    try {
      set_setting(doc, key, "1");
      ADD_FAILURE() << key;
    } catch (const SettingKeyError& e) {
      EXPECT_EQ(std::string(e.what()), key);
    }
  }
  EXPECT_THROW(get_setting(doc, "tts.missing"), SettingKeyError);
  EXPECT_THROW(get_setting(doc, "device.x"), SettingKeyError);
  EXPECT_EQ(doc, DEFAULT_SETTINGS());
}

TEST_F(SettingsTest, PathsAreNormalisedButNotResolved) {
  // Matching outer quotes go first, then blanks, then a leading ~ is expanded; quotes that do not
  // match stay. Doubled slashes, "." parts and a closing slash are removed, but ".." is kept,
  // since dropping it could name another place when the part before it is a link.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"\"\"", ""},
      {"/srv//media/./clips/", "/srv/media/clips"},
      {"/srv/a/../b", "/srv/a/../b"},
      {"'/srv/x y'", "/srv/x y"},
      {"\" ~/intro.mp4 \"", home() + "/intro.mp4"},
      {"~", home()},
      {"\"/srv/x'", "\"/srv/x'"},
      {"clips/./a", "clips/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_path(in), want) << in;
  // Only the roots key is split at colons, with each entry cleaned and empty ones dropped. The
  // same text under media.music_dir stays one path.
  EXPECT_EQ(normalize_path_setting("assets.browse_roots", "/a::/b"), "/a:/b");
  EXPECT_EQ(normalize_path_setting("assets.browse_roots", " /a/ : ~ :"), "/a:" + home());
  EXPECT_EQ(normalize_path_setting("media.music_dir", "/a::/b"), "/a::/b");

  Json doc = defaults();
  // set_setting applies this clean-up itself, so a quoted ~ path is stored already expanded.
  EXPECT_EQ(set_setting(doc, "assets.intro_video", "\"~/intro.mp4\""), home() + "/intro.mp4");
}

TEST_F(SettingsTest, DoctorReportsEveryFailedRuleInOrderAndNeverThrows) {
  const fs::path projects = tmp_ / "projects";
  EXPECT_TRUE(settings_doctor(defaults(), projects).empty());

  // The faults are planted in a different order from the expected list, which shows that findings
  // follow the doctor's own order.
  Json doc = defaults();
  doc["tts"]["nfe_steps"] = 0;
  doc["device"] = "tpu";
  doc["photo"]["size"] = 300;
  doc["music"]["timeout_headroom"] = "soon";
  doc["music"]["model_load_seconds"] = 0;
  doc["musetalk"]["mask_expand"] = "wide";  // wrongly typed: the rule fails
  // With the group gone, enhance.strength cannot be read, and this is reported as a failed range
  // rule instead of ending the run.
  doc["enhance"] = "off";                    // a group replaced by a leaf
  doc["render"]["output_root"] = "renders";
  // Only the relative entry, media, is named in the finding; /srv passes.
  doc["assets"]["browse_roots"] = "/srv:media";
  doc["backup"]["export_dir"] = 5;
  std::vector<std::string> want = {
      "device should be cuda or cpu.",
      "tts.nfe_steps must be at least 1.",
      "music.model_load_seconds must be greater than 0.",
      "music.timeout_headroom must be a number.",
      "musetalk.mask_expand should be greater than 1.0.",
      "enhance.strength must be between 0.0 and 1.0.",
      "photo.size must be 256 or 512.",
      "assets.browse_roots entries must be absolute paths: media",
      "backup.export_dir must be a filesystem path string.",
      "render.output_root must be an absolute path.",
  };
  EXPECT_EQ(settings_doctor(doc, projects), want);

  Json music = defaults();
  // Replaces the whole group: numeric text such as "20" passes, a null does not, and the keys now
  // missing are not reported.
  music["music"] = {{"default_take_seconds", "20"}, {"seconds_per_audio_second", nullptr}};
  EXPECT_EQ(settings_doctor(music, projects),
            (std::vector<std::string>{"music.seconds_per_audio_second must be a number."}));
}

TEST_F(SettingsTest, PathKeysMustLieInsideConfiguredRoots) {
  const fs::path root = tmp_ / "assets";
  fs::create_directories(root);
  Json doc = defaults();
  doc["assets"]["browse_roots"] = root.string() + ":/srv/other";
  doc["media"]["music_dir"] = (root / "music").string();
  doc["render"]["output_root"] = "/elsewhere/out";
  // The text begins with the allowed root, but ".." leads to a file beside it, so the comparison
  // must resolve the path first.
  doc["assets"]["intro_video"] = (root / ".." / "intro.mp4").string();
  std::string tail = " must be inside an allowed asset folder (" + root.string() +
                     ", /srv/other). Add its folder to assets.browse_roots first.";
  // music_dir lies inside the root and is absent from the findings, although the folder was not
  // created.
  EXPECT_EQ(settings_doctor(doc, tmp_ / "projects"),
            (std::vector<std::string>{"assets.intro_video" + tail, "render.output_root" + tail}));
}

TEST_F(SettingsTest, ResetPutsOneKeyBackOrRefusesAnUnknownOne) {
  Json doc = defaults();
  set_setting(doc, "tts.speed", "2");
  EXPECT_EQ(reset_setting(doc, "tts.speed"), 1.1);
  EXPECT_EQ(doc, DEFAULT_SETTINGS());
  // A key without a default has nothing to go back to, so it is refused instead of being removed.
  EXPECT_THROW(reset_setting(doc, "custom.key"), SettingKeyError);
  // Resetting a single key does not rebuild its missing group, but resetting the group by name
  // does.
  doc.erase("tts");
  EXPECT_THROW(reset_setting(doc, "tts.speed"), SettingKeyError);
  EXPECT_EQ(reset_setting(doc, "tts"), DEFAULT_SETTINGS()["tts"]);
}

TEST_F(SettingsTest, ContainmentResolvesDotDotAndLinks) {
  const fs::path data = tmp_ / "data";
  fs::create_directories(data / "x");
  fs::create_directories(tmp_ / "etc");
  fs::create_symlink(tmp_ / "etc", data / "link");
  const std::vector<std::string> roots = {data.string()};
  struct Case {
    std::string candidate;
    bool within;
  };
  // A file that does not exist yet still counts as inside. x/../../etc climbs out of data, link
  // leads to a folder outside it, and data2 merely shares the first letters of its name. A
  // relative path is refused.
  const std::vector<Case> cases = {
      {data.string(), true},
      {(data / "x" / "new" / "file.mp4").string(), true},
      {(data / "x" / ".." / ".." / "etc").string(), false},
      {(data / "link" / "passwd").string(), false},
      {(tmp_ / "data2").string(), false},
      {"relative/path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within_roots(c.candidate, roots), c.within) << c.candidate;
  // The ~ is expanded in both the candidate and the root. The check after this one shows that an
  // empty list of roots admits nothing.
  EXPECT_TRUE(is_within_roots("~/clip.mp4", {"~"}));
  EXPECT_FALSE(is_within_roots(data.string(), {}));
}

TEST_F(SettingsTest, ConfinementFollowsRootsAndTheHostedSwitch) {
  const fs::path projects = tmp_ / "projects";
  Json doc = defaults();
  EXPECT_TRUE(is_locally_bound());
  EXPECT_FALSE(is_confined(doc));
  EXPECT_EQ(browse_roots(doc, projects),
            (std::vector<std::string>{APP_DATA_DIR().string(), projects.string(), home()}));
  // Given the home folder as its argument, the list names it once, not twice.
  EXPECT_EQ(default_browse_roots(home()), (std::vector<std::string>{APP_DATA_DIR().string(), home()}));

  // The switch is read without regard to case or surrounding blanks, and with it on, confinement
  // applies even when no roots are configured.
  for (const char* word : {"yes", " TRUE ", "1", "on"}) {
    ::setenv("QUORVANE_HOSTED", word, 1);
    EXPECT_FALSE(is_locally_bound()) << word;
    EXPECT_TRUE(is_confined(doc)) << word;
  }
  ::setenv("QUORVANE_HOSTED", "no", 1);
  EXPECT_FALSE(is_confined(doc));

  // Configured roots confine on their own, with the switch still at "no". They replace the default
  // roots instead of adding to them, and the blank entry between the colons is dropped.
  doc["assets"]["browse_roots"] = "/srv/a: :/srv/b";
  EXPECT_TRUE(is_confined(doc));
  EXPECT_EQ(browse_roots(doc, projects), (std::vector<std::string>{"/srv/a", "/srv/b"}));
}

TEST_F(SettingsTest, PathStatusReportsWhatTheFileSystemSays) {
  const fs::path file = tmp_ / "intro.mp4";
  std::ofstream(file) << "x";
  Json doc = defaults();
  auto unset = path_setting_status(doc, "assets.intro_video");
  EXPECT_EQ(unset.key, "assets.intro_video");
  // While the value is empty even expects_file is false, although the same key expects a file once
  // it is set.
  EXPECT_FALSE(unset.set || unset.exists || unset.is_file || unset.expects_file);

  doc["assets"]["intro_video"] = file.string();
  auto set = path_setting_status(doc, "assets.intro_video");
  EXPECT_TRUE(set.set && set.exists && set.is_file && set.expects_file);
  EXPECT_EQ(set.value, file.string());

  doc["media"]["music_dir"] = tmp_.string();
  auto dir = path_setting_status(doc, "media.music_dir");
  EXPECT_TRUE(dir.set && dir.exists);
  // expects_file depends on the key: a music folder that exists is correct without being a file.
  EXPECT_FALSE(dir.is_file || dir.expects_file);
}

TEST_F(SettingsTest, MusicTunablesFallBackToTheirDefaults) {
  Json doc = defaults();
  // Zero is no usable factor and falls back to 1.8, as does text that is no number to its own
  // default. Numeric text is accepted, so "10" becomes 10.0.
  doc["music"]["timeout_headroom"] = 0;
  doc["music"]["model_load_seconds"] = "not a number";
  doc["music"]["seconds_per_audio_second"] = "10";
  MusicSettings music = music_settings(doc);
  EXPECT_EQ(music.timeout_headroom, 1.8);
  EXPECT_EQ(music.model_load_seconds, 120.0);
  EXPECT_EQ(music.seconds_per_audio_second, 10.0);

  MusicSettings standard;
  EXPECT_EQ(estimate_music_seconds(standard, 30, false), 540.0);
  EXPECT_EQ(estimate_music_seconds(standard, 30, true), 630.0);
  // A length of -5 gives 120.0, the same as the default model load time, so a negative length
  // takes nothing off the estimate.
  EXPECT_EQ(estimate_music_seconds(standard, -5, false), 120.0);

  // Each tunable falls back by itself: the bad headroom becomes 1.8 while the stored 9 beside it
  // is kept.
  store(R"({"music": {"timeout_headroom": -1, "default_take_seconds": 9}})");
  auto stored = music_settings([this] { return open(); });
  EXPECT_EQ(stored.timeout_headroom, 1.8);
  EXPECT_EQ(stored.default_take_seconds, 9.0);
  // This form takes a function that opens the database, so a failure to open happens inside
  // music_settings and ends in defaults instead of an exception.
  auto unreadable = music_settings([]() -> base::Connection { throw std::runtime_error("no database"); });
  EXPECT_EQ(unreadable.default_take_seconds, 18.0);
}

}  // namespace
}  // namespace pellowin_core
