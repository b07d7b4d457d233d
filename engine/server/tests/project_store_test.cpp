// The project store on real SQLite files and real ffprobe: ids, row
// decoding, create and delete, saves, markers, render status, outputs,
// provenance and music links.
#include "server/projects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/log.h"
#include "base/process.h"
#include "peer_standin.h"
#include "pellowin_core/settings.h"
#include "server/media.h"
#include "server/render_state.h"
#include "server/settings_store.h"
#include "server/store_errors.h"
#include "server/timing/text_policy.h"
#include "store_fixture.h"
#include "temp_db.h"

namespace server::projects {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Building the request from JSON keeps a key that is absent apart from a key sent as null. The
// lock cases rely on this: a body without "voice" leaves the project's voice alone, while
// {"voice", nullptr} clears it.
models::UpdateProjectRequest update(const json& body) { return base::validate<models::UpdateProjectRequest>(body); }

// Sets just the name, so the project starts without a voice and a test that needs one has to set
// it. Callers work with the returned id, whose suffix can't be predicted.
std::string make_project(const std::string& name = "Demo") {
  models::CreateProjectRequest req;
  req.name = name;
  return create_project(req).meta.id;
}

// Reads the raw row on a connection of its own, past the decoding that load_project does. The
// result is empty when there is no such project, so callers that dereference it directly must pass
// the id of an existing one.
std::optional<base::Row> project_row(const std::string& id) {
  auto db = db_conn();
  return db.query_one("SELECT * FROM projects WHERE id = ?", {id});
}

// The column name is joined into the SQL text because SQLite can't bind identifiers; the value and
// the id are bound. The statement names just this one column, so it writes no new updated_at, and
// stamps read around it stay comparable.
void set_column(const std::string& id, const std::string& column, const base::SqlParam& value) {
  auto db = db_conn();
  db.execute("UPDATE projects SET " + column + " = ? WHERE id = ?", {value, id});
}

// Shows the list as stored, including items that load_project would skip or convert. The project
// must exist and the column must not be NULL, since both results are dereferenced; text that is
// not JSON throws from the parse.
json stored_list(const std::string& id, const char* column) { return json::parse(*project_row(id)->text(column)); }

using store_test::make_audio;

// WARNING lines of the store while the object lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) { base::log::add_root_sink(sink_); }
  // The sink must leave the root logger before the members are destroyed, or a later log line
  // would be written to a stream that no longer exists.
  ~LogCapture() { base::log::remove_root_sink(sink_); }
  std::string text() const { return out_.str(); }

 private:
  // Declared before sink_ on purpose. The sink keeps a reference to this stream, so the stream has
  // to be built first and destroyed last, which C++ ties to the order of declaration.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

class ProjectStoreTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto db = db_conn();
    // Tests of one process share a database, so rows left by an earlier case would change later
    // results. Cleared settings also end the media confinement that a case may have stored, and an
    // empty link table lets the music test read its single row without a WHERE.
    db.exec_script(
        "DELETE FROM music_track_projects; DELETE FROM music_tracks; DELETE FROM render_state; "
        "DELETE FROM project_timeline_prefs; DELETE FROM text_policy_cache; DELETE FROM settings;");
  }
  // The policy rows some cases write would rewrite or refuse the narration
  // that later tests of the process save.
  void TearDown() override { db_conn().execute("DELETE FROM text_policy_cache"); }
};

// Confines media access to `root` (and the engine's own folders) through the
// stored settings, as a user would.
void confine_media_to(const fs::path& root) {
  // The settings are loaded, changed in one key and saved as a whole, so that the other stored
  // settings go back as they were read.
  auto db = settings_db();
  auto settings = pellowin_core::load_settings(db);
  pellowin_core::set_setting(settings, "assets.browse_roots", root.string());
  pellowin_core::save_settings(db, settings);
}

// ---- ids and decoding ---------------------------------------------------------

TEST(ProjectIds, SlugRules) {
  // The cases pin the slug steps in order: lower-case with Unicode letters kept, turn each run of
  // other characters into one hyphen, strip the ends, then cut to 32. In the last case 31 letters
  // plus "-b" make 33 characters, and the cut removes the "b" but leaves the hyphen.
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"My Demo!", "my-demo"},
      {"_A - B_", "a-b"},
      {"!!!", ""},
      {std::string(40, 'x'), std::string(32, 'x')},
      {"Привет, Мир", "привет-мир"},
      {"a ! b", "a-b"},
      {"Étape 2 — fin", "étape-2-fin"},
      // The cut comes after the strip, so a slug may end in a hyphen.
      {std::string(31, 'a') + " b", std::string(31, 'a') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.name), c.slug) << c.name;
  EXPECT_TRUE(std::regex_match(make_project_id("My Demo!"), std::regex("my-demo-[0-9a-f]{8}")));
  // A name with no letters or digits gives an empty slug, but the joining hyphen stays, so such an
  // id begins with a hyphen followed by its eight hex digits.
  EXPECT_TRUE(std::regex_match(make_project_id("!!!"), std::regex("-[0-9a-f]{8}")));
}

TEST_F(ProjectStoreTest, CreateGivesTheColumnDefaultsAndAFolder) {
  models::CreateProjectRequest req;
  req.name = "My Demo!";
  req.voice = "narrator";
  auto project = create_project(req);
  EXPECT_TRUE(std::regex_match(project.meta.id, std::regex("my-demo-[0-9a-f]{8}")));
  // A new project gets -22, while a NULL in the same column decodes to -18, as the decoding test
  // below checks. These are two separate defaults, and changing one must not change the other.
  EXPECT_EQ(project.music_volume_db, -22);
  EXPECT_EQ(project.meta.render_status, "idle");
  EXPECT_EQ(project.meta.review_status, "in_progress");
  EXPECT_EQ(project.caption_style, "word_pop");
  EXPECT_EQ(project.caption_position.keyword, "bottom");
  EXPECT_EQ(project.base_color, "black");
  EXPECT_EQ(project.voice, "narrator");
  // The stamps are compared for equality, so create has to write one clock reading to both
  // columns; two readings could differ.
  EXPECT_EQ(project.meta.created_at, project.meta.updated_at);
  EXPECT_TRUE(fs::is_directory(get_assets_dir(project.meta.id)));
  // Compares the whole struct, so what create returns must equal what a fresh load decodes from
  // the row, including values that the database filled in.
  EXPECT_EQ(load_project(project.meta.id), project);
}

TEST_F(ProjectStoreTest, RowColumnsDecodeByTheirRules) {
  auto id = make_project();
  // The cases run in order on one project and nothing is reset between them, so each check looks
  // just at the field fed by its own column. Note the edges: "0.0" is a real fraction and not a
  // missing value, an unknown keyword such as "left" gives the default position, empty text counts
  // as unset, and 2 counts as true.
  struct Case {
    const char* column;
    base::SqlParam stored;
    std::function<void(const models::ProjectData&)> check;
  } cases[] = {
      {"caption_position", "0.0",
       [](const auto& p) { EXPECT_EQ(p.caption_position.fraction, std::optional<double>(0.0)); }},
      {"caption_position", "0.35",
       [](const auto& p) { EXPECT_EQ(p.caption_position.fraction, std::optional<double>(0.35)); }},
      {"caption_position", "left",
       [](const auto& p) { EXPECT_EQ(p.caption_position, models::CaptionPosition{}); }},
      {"caption_position", nullptr, [](const auto& p) { EXPECT_EQ(p.caption_position.keyword, "bottom"); }},
      {"music_volume_db", nullptr, [](const auto& p) { EXPECT_EQ(p.music_volume_db, -18); }},
      {"render_status", "", [](const auto& p) { EXPECT_EQ(p.meta.render_status, "idle"); }},
      {"mastering_target", "", [](const auto& p) { EXPECT_EQ(p.mastering_target, "standalone"); }},
      {"extra_fields", "not json", [](const auto& p) { EXPECT_EQ(p.base_color, "black"); }},
      {"extra_fields", R"({"base_color": "white", "other": 1})",
       [](const auto& p) { EXPECT_EQ(p.base_color, "white"); }},
      {"needs_work", 2, [](const auto& p) { EXPECT_TRUE(p.meta.needs_work); }},
  };
  for (const auto& c : cases) {
    set_column(id, c.column, c.stored);
    SCOPED_TRACE(c.column);
    c.check(load_project(id));
  }
}

TEST_F(ProjectStoreTest, BadItemsAreSkippedWithAWarningAndLowerThirdsBecomeClips) {
  auto id = make_project();
  set_column(id, "scenes", json::array({
                               {{"type", "blank"}, {"id", "s1"}, {"duration", 2}},
                               {{"type", "blank"}, {"id", "s2"}, {"duration", "long"}},
                               {{"type", "lower_third"}, {"id", "lt"}, {"title", "Ada"}, {"start_at", 0.5}},
                               {{"type", "blank"}, {"id", "s3"}},
                           })
                               .dump());
  set_column(id, "effects_tracks", R"([{"id": "fx1", "kind": "composition", "start": 1, "duration": 2}])");
  set_column(id, "audio_tracks", R"([{"id": "a1", "ducking": "loud"}, {"id": "a2"}])");
  // Capturing starts after the columns are written and before the load, because the warnings come
  // from decoding the row.
  LogCapture log;
  auto project = load_project(id);
  // Four stored scenes leave two. s2 is dropped because its duration is text, lt moves to the
  // effects, and s3 stays although it has no duration.
  ASSERT_EQ(project.scenes.size(), 2u);
  EXPECT_EQ(models::scene_id(project.scenes[0]), "s1");
  EXPECT_EQ(models::scene_id(project.scenes[1]), "s3");
  ASSERT_EQ(project.effects_tracks.size(), 2u);
  EXPECT_EQ(project.effects_tracks[0].id, "fx1");
  // The converted lower third comes after the stored effects, so fx1 keeps index 0.
  EXPECT_EQ(project.effects_tracks[1].kind, "lower_third");
  EXPECT_EQ(project.effects_tracks[1].lower_third_title, "Ada");
  ASSERT_EQ(project.audio_tracks.size(), 1u);
  // The warning names the item by its own id, which is how a dropped scene can be found again in
  // the stored list.
  EXPECT_THAT(log.text(), testing::HasSubstr("WARNING [server.projects] Skipping unparseable scene 's2': "));
  EXPECT_THAT(log.text(), testing::HasSubstr("Skipping unparseable audio_track 'a1': "));

  // A list column that is not a list of objects fails the whole load.
  set_column(id, "groups", "[1]");
  // The number 1 is valid JSON but not an object. A malformed object costs just that item, while a
  // malformed list stops the load.
  EXPECT_ANY_THROW(load_project(id));
  set_column(id, "groups", "{");
  // Text that does not parse throws here, unlike in extra_fields, where it falls back to the
  // defaults. A damaged list is therefore not passed off as an empty one.
  EXPECT_ANY_THROW(load_project(id));
}

TEST_F(ProjectStoreTest, ListIsNewestFirstAndUnknownIdsAreNotFound) {
  // The older project is added first, so insertion order would give the opposite of the expected
  // result and can't pass by chance.
  add_project("p-a", "A", json::array(), "2026-01-01T00:00:00+00:00");
  add_project("p-b", "B fixture", json::array(), "2026-03-01T00:00:00+00:00");
  auto listed = list_projects();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "p-b");
  EXPECT_TRUE(is_fixture_project(listed[0]));
  EXPECT_FALSE(is_fixture_project(listed[1]));
  // Changes the copy in memory, not the stored row. The name is still "A", so the match can come
  // from the id alone; the project before it matched through its name.
  listed[1].id = "ProvTest-1";
  EXPECT_TRUE(is_fixture_project(listed[1]));
  // Project ids also name folders, and here an empty id, dots and separators stand for path parts.
  // They must end as plain unknown ids, above all in delete, which removes a folder: joined to a
  // path, ".." would mean the parent.
  for (std::string bad : {"nope", "", ".", "..", "a/b", "..\\x"}) {
    EXPECT_THROW(load_project(bad), NotFoundError) << bad;
    EXPECT_THROW(delete_project(bad), NotFoundError) << bad;
  }
}

TEST_F(ProjectStoreTest, DeleteRemovesRelatedRowsAndFolderButNoLinkTarget) {
  auto id = make_project();
  auto other = make_project("Other");
  // One asset has no owner and the other belongs to the project. Delete must take the owned row
  // and leave the library row, which the query on asset_lib checks below.
  add_asset("asset_lib", "video");
  add_asset("asset_own", "video", id);
  link_track_to_project("t1", id);
  // The same track is linked to a second project, so that a delete going by track instead of by
  // project would be noticed.
  link_track_to_project("t1", other);
  replace_capture_markers(id, "d1", {{"m", 1.0}});
  record_render_provenance(id, "fx", "pip", "/k", "key", json::object());
  // A link inside the folder to a folder outside it.
  e2e::TempDir outside;
  std::ofstream(outside.path() / "keep.txt") << "keep";
  // Removing the folder has to remove the link itself and not walk through it; otherwise keep.txt,
  // which lies outside the project, would be lost.
  fs::create_symlink(outside.path(), _project_dir(id) / "linked");

  delete_project(id);
  EXPECT_FALSE(project_row(id));
  EXPECT_FALSE(fs::exists(_project_dir(id)));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
  auto db = db_conn();
  for (const char* sql :
       {"SELECT 1 FROM music_track_projects WHERE project_id = ?", "SELECT 1 FROM capture_markers WHERE project_id = ?",
        "SELECT 1 FROM render_artifact_provenance WHERE project_id = ?",
        "SELECT 1 FROM media_assets WHERE owner_project_id = ?"})
    EXPECT_FALSE(db.query_one(sql, {id})) << sql;
  EXPECT_TRUE(db.query_one("SELECT 1 FROM media_assets WHERE id = 'asset_lib'"));
  EXPECT_EQ(list_projects_for_track("t1"), std::vector<std::string>{other});
  // The row is gone by now, so deleting twice is reported as not found and does not pass silently.
  EXPECT_THROW(delete_project(id), NotFoundError);
}

TEST_F(ProjectStoreTest, TimelinePrefsAndBrand) {
  auto id = make_project();
  // A project without a stored row reads as default preferences, so callers need no separate case
  // for "never saved".
  EXPECT_EQ(load_timeline_prefs(id), models::TimelinePrefs{});
  models::TimelinePrefs prefs;
  prefs.zoom = 2.0;
  prefs.snap_interval = std::nullopt;
  prefs.guides = {1.5, 3.0};
  EXPECT_EQ(save_timeline_prefs(id, prefs), prefs);
  {
    // The inner block closes this connection before the store is called again. The same pattern is
    // used further down wherever a test writes rows by hand.
    auto db = db_conn();
    db.execute("UPDATE project_timeline_prefs SET guides = '[1, \"x\"]' WHERE project_id = ?", {id});
  }
  // One bad entry empties the whole guide list: the valid 1 in '[1, "x"]' is not kept either. This
  // differs from scenes and tracks, which drop just the bad item.
  EXPECT_TRUE(load_timeline_prefs(id).guides.empty());
  delete_timeline_prefs(id);
  EXPECT_EQ(load_timeline_prefs(id), models::TimelinePrefs{});

  set_column(id, "brand_id", "brand_gone");
  // A brand id without a brand row falls back to the root brand, while an unknown project throws.
  // The fallback covers a missing brand, not a missing project.
  EXPECT_EQ(resolve_project_brand(id).brand_id, ROOT_BRAND_ID);
  EXPECT_THROW(resolve_project_brand("nope"), NotFoundError);
}

// ---- save -----------------------------------------------------------------------

json voiceover(const json& extra) {
  // The two spaces in the text are deliberate. They make the stored text differ from its folded
  // form, so the lock cases can tell a comparison of speech from a comparison of raw strings.
  json clip = {{"id", "vo"}, {"kind", "voiceover"}, {"start", 0}, {"duration", 3}, {"text", "Hello  world"}};
  // voiceover({}) passes a null JSON value and not an empty object, and update throws when its
  // argument is not an object. Keys in extra replace the defaults above.
  if (extra.is_object()) clip.update(extra);
  return clip;
}

TEST(SpeechFingerprint, FoldsWhiteSpaceAndDefaultsSpeedAndVoice) {
  auto a = pip_speech_fingerprint(json{{"text", " Hello \n world "}}, "narrator");
  // The voice may come from the clip or from the argument, and a missing speed counts as 1.0, so
  // both spellings of the same speech must hash alike.
  EXPECT_EQ(a, pip_speech_fingerprint(json{{"text", "Hello world"}, {"voice", "narrator"}, {"speed", 1.0}}));
  // Pins the exact bytes that are hashed: compact JSON, sorted keys, folded text and the speed
  // written as 1.0. Clips store this value, so a change of format, even "1" for "1.0", would make
  // unchanged speech look new.
  EXPECT_EQ(a, base::sha256_hex(R"({"speed":1.0,"text":"Hello world","voice":"narrator"})"));
  EXPECT_NE(a, pip_speech_fingerprint(json{{"text", "Hello world"}, {"speed", 1.1}}, "narrator"));
  EXPECT_NE(a, pip_speech_fingerprint(json{{"text", "Hello world"}}, std::nullopt));
}

TEST_F(ProjectStoreTest, NameOnlySaveKeepsListsByteForByte) {
  auto id = make_project();
  // Fills the lists first, since comparing empty lists before and after would show little.
  update_project(id, update({{"scenes", json::array({{{"type", "blank"}, {"id", "b"}, {"duration", 2}}})},
                             {"effects_tracks", json::array({voiceover({})})}}));
  auto before = *project_row(id);
  auto saved = update_project(id, update({{"name", "Renamed"}, {"product", nullptr}}));
  auto after = *project_row(id);
  EXPECT_EQ(saved.meta.name, "Renamed");
  // The raw text is compared, not the parsed JSON, so reading a list and writing it back in
  // another key order or spacing would fail. The product was unset before, so sending null leaves
  // it as it was.
  for (const char* column : {"scenes", "effects_tracks", "audio_tracks", "groups", "product"})
    EXPECT_EQ(after.text(column), before.text(column)) << column;
  // Both saves may fall within the same second, so the stamp needs a finer resolution than that.
  EXPECT_NE(after.text("updated_at"), before.text("updated_at"));
  EXPECT_THROW(update_project("nope", update({{"name", "x"}})), NotFoundError);
}

TEST_F(ProjectStoreTest, LockedSpeechClipsUnlockOnlyWhenTheirSpeechChanges) {
  // The editor sends clips back as it got them: locked, measured.
  auto locked = [](json extra) {
    // Runs after the caller's keys are in place, so each clip is sent as locked and measured
    // whatever extra holds. An unlock seen later is therefore the work of the save and not of the
    // request.
    extra.update({{"locked", true}, {"duration_source", "actual"}});
    return json::array({voiceover(extra)});
  };
  // The saved text is "Hello  world" with no speed. " Hello world " folds to the same words, 1.0
  // equals the missing speed, and start is not part of the speech, so those clips stay locked.
  // Speed 1.1, the text "Bye" or a cleared voice gives another fingerprint, and the lock goes even
  // though the request asks for it.
  struct Case {
    const char* what;
    json body;
    bool stays_locked;
  } cases[] = {
      {"white space only", {{"effects_tracks", locked({{"text", " Hello world "}})}}, true},
      {"speed unset to 1.0", {{"effects_tracks", locked({{"speed", 1.0}})}}, true},
      {"moved", {{"effects_tracks", locked({{"start", 4.0}})}}, true},
      {"other list only", {{"scenes", json::array()}}, true},
      {"speed 1.1", {{"effects_tracks", locked({{"speed", 1.1}})}}, false},
      {"new text, sent locked", {{"effects_tracks", locked({{"text", "Bye"}})}}, false},
      {"voice cleared with clips", {{"voice", nullptr}, {"effects_tracks", locked(json::object())}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    models::CreateProjectRequest req;
    req.name = "Locks";
    req.voice = "narrator";
    auto id = create_project(req).meta.id;
    // This first save lays down the fingerprint that the second save is compared with. A clip that
    // arrives locked for the first time has nothing to differ from and stays locked.
    update_project(id, update({{"effects_tracks", locked(json::object())}}));
    auto saved = update_project(id, update(c.body));
    const auto& clip = saved.effects_tracks.at(0);
    EXPECT_EQ(clip.locked.value_or(false), c.stays_locked);
    // An unlocked clip also goes back to "estimated", because its measured length belonged to the
    // old speech.
    EXPECT_EQ(clip.duration_source, c.stays_locked ? "actual" : "estimated");
    // The fingerprint is worked out from the saved clip and the saved voice, so it must be current
    // even where the lock was lost or the voice was cleared in the same request.
    EXPECT_EQ(clip.speech_fingerprint, pip_speech_fingerprint(base::dump(clip, true), saved.voice));
  }

  // Only the voice changes: clips untouched until a later save carries a list.
  auto id = make_project();
  update_project(id, update({{"voice", "narrator"}}));
  update_project(id, update({{"effects_tracks", locked(json::object())}}));
  EXPECT_TRUE(update_project(id, update({{"voice", "other"}})).effects_tracks[0].locked.value_or(false));
  // The save carries scenes and not effects, yet it is enough to compare the clips with the voice
  // "other" and unlock them. With value_or(true) a missing flag would fail the check, so the flag
  // must be stored as false.
  EXPECT_FALSE(update_project(id, update({{"scenes", json::array()}})).effects_tracks[0].locked.value_or(true));
}

TEST_F(ProjectStoreTest, TextPolicyCleansOnlyTalkingHeadScenesAndSpeechClips) {
  {
    auto db = db_conn();
    json rules = json::array({{{"id", "r1"}, {"kind", "literal"}, {"pattern", "AI"}, {"replacement", "A.I."},
                               {"severity", "block"}, {"scope", {"speech"}}, {"enabled", true}}});
    db.execute("INSERT INTO text_policy_cache (id, version, rules_json, fetched_at) VALUES (1, 'v1', ?, 'now')",
               {rules.dump()});
  }
  auto id = make_project();
  auto saved = update_project(
      id, update({{"scenes", json::array({{{"type", "talking_head"}, {"id", "th"}, {"text", "Our AI"}},
                                          {{"type", "talking_head"}, {"id", "empty"}, {"text", ""}}})},
                  {"effects_tracks", json::array({voiceover({{"text", "AI here"}}),
                                                  {{"id", "comp"}, {"kind", "composition"}, {"start", 0}, {"duration", 1}, {"text", "AI"}}})}}));
  // The rule has severity "block" but also a replacement, and the save goes through with the text
  // rewritten.
  EXPECT_EQ(std::get<models::TalkingHeadSceneModel>(saved.scenes[0]).text, "Our A.I.");
  EXPECT_EQ(saved.effects_tracks[0].text, "A.I. here");
  // A composition clip is not speech, so its text keeps "AI" although the rule matches it.
  EXPECT_EQ(saved.effects_tracks[1].text, "AI");
  // Two fixes for four texts: the empty talking head and the composition add none. The scene's fix
  // comes before the effect's.
  ASSERT_EQ(saved.text_policy_fixes.size(), 2u);
  EXPECT_EQ(saved.text_policy_fixes[0].get()["owner_id"], "th");
  EXPECT_EQ(saved.text_policy_fixes[0].get()["owner_kind"], "scene");
  EXPECT_EQ(saved.text_policy_fixes[1].get()["owner_kind"], "effect");
  // Fixes are reported in the answer to the save that made them and are not stored, so a later
  // load has none.
  EXPECT_TRUE(load_project(id).text_policy_fixes.empty());
}

// A cache that cannot be read fails every save that would clean narration,
// and writes nothing; a save without timeline lists still goes through.
TEST_F(ProjectStoreTest, AnUnreadableTextPolicyCacheFailsNarrationSaves) {
  auto id = make_project();
  update_project(id, update({{"scenes", json::array({{{"type", "talking_head"}, {"id", "th"}, {"text", "Our AI"}}})}}));
  {
    auto db = db_conn();
    db.execute("INSERT INTO text_policy_cache (id, version, rules_json, fetched_at) VALUES (1, 'v1', '[{oops', 'now')");
  }
  // Joins both lists with updated_at, so a failed save that did no more than touch the stamp would
  // be noticed too.
  auto row_now = [&] {
    auto db = db_conn();
    auto row = db.query_one("SELECT scenes, effects_tracks, updated_at FROM projects WHERE id = ?", {id});
    return *row->text("scenes") + *row->text("effects_tracks") + *row->text("updated_at");
  };
  const std::string before = row_now();
  const json narration[] = {
      {{"scenes", json::array({{{"type", "talking_head"}, {"id", "th"}, {"text", "Our AI again"}}})}},
      {{"effects_tracks", json::array({voiceover({{"text", "AI here"}})})}},
  };
  for (const auto& body : narration) {
    try {
      update_project(id, update(body));
      // ADD_FAILURE records the failure without leaving the test, so the second body is still
      // tried.
      ADD_FAILURE() << "saved over an unreadable policy: " << body;
    } catch (const timing::TextPolicyError& e) {
      // rfind with position 0 is a "starts with" test. The rest of the message is left open, and
      // the text is printed if the prefix differs.
      EXPECT_EQ(std::string(e.what()).rfind("cached text policy rules are not valid JSON", 0), 0u) << e.what();
    }
    EXPECT_EQ(row_now(), before);
  }
  EXPECT_EQ(update_project(id, update({{"name", "Renamed"}})).meta.name, "Renamed");
}

TEST_F(ProjectStoreTest, MediaCardsAreMeasuredOnlyWhenTheirSourceChanges) {
  auto id = make_project();
  auto clip = make_audio(_project_dir(id) / "assets" / "clip.wav", "7.2561");
  add_asset("asset_a", "audio", id);
  {
    auto db = db_conn();
    // Points the asset row at the real file just made, so that a card naming the asset leads to
    // something ffprobe can measure.
    db.execute("UPDATE media_assets SET stored_path = ? WHERE id = 'asset_a'", {clip.string()});
  }
  auto card = [](const json& extra) {
    // The sent values are chosen to show what happened: 3 differs from the file's real length, and
    // both trims are non-zero, so a reset to 0 can be told from a value left alone.
    json c = {{"type", "media_card"}, {"id", "mc"}, {"path", ""}, {"duration", 3}, {"trim_in", 0.5}, {"trim_out", 0.25}};
    c.update(extra);
    return json::array({c});
  };
  auto as_card = [](const models::ProjectData& p) { return std::get<models::MediaCardSceneModel>(p.scenes.at(0)); };

  auto measured = as_card(update_project(id, update({{"scenes", card({{"asset_id", "asset_a"}})}})));
  // The file lasts 7.2561 seconds and the duration is stored rounded to two decimals, as 7.26. The
  // trims are reset with it, as they referred to the earlier source.
  EXPECT_EQ(measured.duration, 7.26);
  EXPECT_EQ(measured.duration_source, "actual");
  EXPECT_EQ(measured.trim_in, 0.0);
  // Same source again: not measured, the sent duration and trims stay.
  auto kept = as_card(update_project(id, update({{"scenes", card({{"asset_id", "asset_a"}})}})));
  // The file is still 7.26 seconds long, but an unchanged source means that the length in the
  // request wins. Measuring on each save would undo a length set by the user.
  EXPECT_EQ(kept.duration, 3);
  EXPECT_EQ(kept.trim_in, 0.5);
  // Saved again without a length, or with none: measured, as the render
  // plays its whole clip. It was stored as 0 and laid as no time.
  for (const bool absent : {true, false}) {
    json bare = card({{"asset_id", "asset_a"}});
    if (absent) bare[0].erase("duration");
    else bare[0]["duration"] = 0;
    const auto lengthless = as_card(update_project(id, update({{"scenes", bare}})));
    EXPECT_EQ(lengthless.duration, 7.26) << (absent ? "absent" : "0");
    EXPECT_EQ(lengthless.duration_source, "actual");
  }

  struct Case {
    const char* what;
    json source;
  };
  // An upload named as the render finds it, in the project's own assets
  // folder by its last name, is measured.
  const Case uploads[] = {
      {"bare name", {{"path", "clip.wav"}}},
      {"relative path", {{"path", "assets/clip.wav"}}},
      {"written elsewhere", {{"path", "C:\\media\\clip.wav"}}},
  };
  for (const auto& c : uploads) {
    // Saving another source in between makes the next save a change of source, whichever path the
    // previous case left behind. Without a change the card would keep the sent 3.
    update_project(id, update({{"scenes", card({{"path", "other.wav"}})}}));
    auto card_now = as_card(update_project(id, update({{"scenes", card(c.source)}})));
    EXPECT_EQ(card_now.duration, 7.26) << c.what;
    EXPECT_EQ(card_now.duration_source, "actual") << c.what;
  }
  // None of these sources can be measured, and that is no error: the save succeeds with the sent
  // duration and trims. ffprobe would read "-i" as an option and "concat:" as a protocol, not as
  // the name of a file.
  const Case unmeasured[] = {
      {"missing asset row", {{"asset_id", "asset_gone"}}},
      {"relative path of no upload", {{"path", "assets/nope.wav"}}},
      {"option-like path", {{"path", "-i"}}},
      {"concat list", {{"path", "concat:" + (_project_dir(id) / "other.wav").string()}}},
      {"missing file", {{"path", (_project_dir(id) / "nope.wav").string()}}},
  };
  for (const auto& c : unmeasured) {
    auto card_now = as_card(update_project(id, update({{"scenes", card(c.source)}})));
    EXPECT_EQ(card_now.duration, 3) << c.what;
    EXPECT_EQ(card_now.trim_in, 0.5) << c.what;
  }

  // A card naming a peer's URL is never probed: the peer hears nothing.
  e2e::PeerStandin peer;
  auto url = as_card(update_project(id, update({{"scenes", card({{"path", peer.url() + "/remote.wav"}})}})));
  EXPECT_EQ(url.duration, 3);
  EXPECT_EQ(peer.requests(), json::array());

  // Confined: a file outside the project folder, the library and the roots
  // is refused before it is measured (the render could not read it either).
  e2e::TempDir outside;
  auto foreign = make_audio(outside.path() / "x.wav", "1.5");
  e2e::TempDir elsewhere;
  confine_media_to(elsewhere.path());
  // Here the save throws, unlike for a missing file, which is saved unmeasured. The load that
  // follows still finds the card of the URL case with its duration of 3, so the refused save wrote
  // nothing.
  EXPECT_THROW(update_project(id, update({{"scenes", card({{"path", foreign.string()}})}})), base::ValidationError);
  EXPECT_EQ(as_card(load_project(id)).duration, 3);
  // The project's own folder stays readable while media is confined to an unrelated root, so the
  // absolute path of the clip is still measured.
  EXPECT_EQ(as_card(update_project(id, update({{"scenes", card({{"path", clip.string()}})}}))).duration, 7.26);
  auto root = outside.path();
  confine_media_to(root);
  // Once the root covers the file, the same file is measured. The refusal above therefore came
  // from the confinement and not from the file.
  EXPECT_EQ(probe_duration(foreign), 1.5);
}

TEST_F(ProjectStoreTest, GroupsNeedKnownMembersAndBaseColorKeepsOtherExtraFields) {
  auto id = make_project();
  // Puts an unrelated key into extra_fields. base_color lives in the same JSON object, so saving
  // the colour must merge into it and not replace it.
  set_column(id, "extra_fields", R"({"morvenix_template": {"id": "t", "version": 2}})");
  update_project(id, update({{"scenes", json::array({{{"type", "blank"}, {"id", "b1"}}, {{"type", "blank"}, {"id", "b2"}}})},
                             {"base_color", "white"}}));
  auto before = *project_row(id);
  try {
    // The request mixes a new name and a valid group with a bad group, to show that one bad group
    // rejects the whole request.
    update_project(id, update({{"name", "changed"},
                               {"groups", json::array({{{"id", "ok"}, {"member_ids", {"b1", "b2"}}},
                                                       {{"id", "g"}, {"member_ids", {"b1", "zz", "yy"}}}})}}));
    FAIL() << "saved";
  } catch (const InvalidInputError& e) {
    // The message lists just the unknown members, in the order sent; b1 exists and is left out.
    EXPECT_STREQ(e.what(), "Group 'g' references unknown member id(s): ['zz', 'yy']");
  }
  // The whole row is compared, so neither the new name, the valid group nor a new updated_at may
  // have been written.
  EXPECT_EQ(project_row(id)->to_json(), before.to_json());
  EXPECT_EQ(json::parse(*before.text("extra_fields")),
            (json{{"morvenix_template", {{"id", "t"}, {"version", 2}}}, {"base_color", "white"}}));
  auto saved = update_project(id, update({{"groups", json::array({{{"id", "ok"}, {"member_ids", {"b1", "b2"}}}})}}));
  EXPECT_EQ(saved.groups.size(), 1u);
}

TEST_F(ProjectStoreTest, AudioOnlySaveRelaysAnchoredEffectsAndKeepsBadItems) {
  auto id = make_project();
  update_project(id, update({{"audio_tracks", json::array({{{"id", "a1"}, {"start_at", 2.0}}})},
                             {"effects_tracks", json::array({{{"id", "fx"},
                                                              {"kind", "composition"},
                                                              {"start", 0},
                                                              {"duration", 1},
                                                              {"anchor", {{"kind", "audio_track"},
                                                                          {"track_id", "a1"},
                                                                          {"offset", 0.5}}}}})}}));
  // A scene that no longer validates sits in the stored list.
  json scenes = stored_list(id, "scenes");
  // The number of the bad scene's problems is deliberate: "duration" makes it fail to decode, and
  // "future_key" is a field that must survive although the models need not know it.
  scenes.push_back({{"type", "blank"}, {"id", "bad"}, {"duration", "x"}, {"future_key", 1}});
  set_column(id, "scenes", scenes.dump());

  auto saved = update_project(id, update({{"audio_tracks", json::array({{{"id", "a1"}, {"start_at", 5.0}}})}}));
  // The effect's start follows its anchor: track start 5.0 plus offset 0.5 gives 5.5. The request
  // carried no effects, so a save of audio tracks alone must lay the effects out again.
  EXPECT_EQ(saved.effects_tracks.at(0).start, 5.5);
  json kept = stored_list(id, "scenes");
  ASSERT_EQ(kept.size(), 1u);
  // The item must come back unchanged, unknown key included. A load skips such items, so a client
  // can't send them back, and a save that wrote just the decoded scenes would lose them.
  EXPECT_EQ(kept[0], scenes.back());
  // Its id counts as a member; later scene saves keep it after the valid ones.
  update_project(id, update({{"scenes", json::array({{{"type", "blank"}, {"id", "ok"}}})},
                             {"groups", json::array({{{"id", "g"}, {"member_ids", {"bad", "ok"}}}})}}));
  kept = stored_list(id, "scenes");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["id"], "ok");
  EXPECT_EQ(kept[1], scenes.back());
}

// The other side of SaveRace: one process saving one list over and over.
// Disabled so that only SaveRace, which names it, runs it.
TEST(ProjectSaveRace, DISABLED_Writer) {
  // This is a plain TEST without the fixture, because the fixture's SetUp would clear tables in
  // the database that the parent test is using.
  const char* project = std::getenv("Q_RACE_PROJECT");
  const char* role = std::getenv("Q_RACE_ROLE");
  ASSERT_TRUE(project && role) << "SaveRace sets Q_RACE_PROJECT and Q_RACE_ROLE";
  // Both writers end on the value 200, which the parent looks for. The many rounds give the two
  // processes time to overlap.
  for (int i = 1; i <= 200; ++i) {
    if (std::string(role) == "scenes")
      update_project(project, update({{"scenes", json::array({{{"type", "blank"}, {"id", "b"}, {"duration", i}}})}}));
    else
      update_project(project, update({{"audio_tracks", json::array({{{"id", "a"}, {"start_at", i}}})}}));
  }
}

TEST_F(ProjectStoreTest, SaveRaceLosesNeitherWriter) {
  auto id = make_project();
  auto writer = [&](const std::string& role) {
    base::ProcessSpec spec;
    // Starts this same test program again through /proc/self/exe, which ties the test to Linux.
    // The filter picks the writer alone, and disabled tests need the extra flag to run.
    spec.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                 "--gtest_filter=ProjectSaveRace.DISABLED_Writer"};
    // Hands the child the parent's project folder and database path, so that both writers save to
    // the same row and not to a database of their own.
    spec.env = {{"Q_RACE_PROJECT", id},
                {"Q_RACE_ROLE", role},
                {"QUORVANE_PROJECTS_DIR", PROJECTS_DIR().string()},
                {"QUORVANE_DB_PATH", DB_PATH().string()},
                {server_tests::kInheritedDb, DB_PATH().string()}};
    return std::make_unique<base::ChildProcess>(spec);
  };
  // Both children are created before either is pumped. Finishing one before creating the other
  // would run the saves in turn, and there would be no race to test.
  auto scenes = writer("scenes");
  auto tracks = writer("tracks");
  std::string out;
  auto collect = [&](std::string_view line, bool) { (out += line) += "\n"; };
  scenes->pump(collect);
  tracks->pump(collect);
  // By default gtest also exits with 0 when a filter matches no test, so the exit codes alone
  // prove little. The values read below show that both writers really ran.
  EXPECT_EQ(scenes->wait(), 0) << out;
  EXPECT_EQ(tracks->wait(), 0) << out;
  auto project = load_project(id);
  // Each writer sends one list. A save that wrote back an old copy of the other list could leave
  // it at an earlier round, below 200.
  EXPECT_EQ(std::get<models::BlankSceneModel>(project.scenes.at(0)).duration, 200);
  EXPECT_EQ(project.audio_tracks.at(0).start_at, 200);
}

TEST_F(ProjectStoreTest, BackfillAudioAnchorsOnce) {
  auto id = make_project();
  set_column(id, "audio_tracks", R"([{"id": "a", "start_at": 3.5}, {"id": "b", "anchor_id": "s1"}, {"id": "c"}])");
  // Tracks a and c have no anchor and are counted; b already has an anchor_id and is left as it
  // is.
  EXPECT_EQ(backfill_audio_track_anchors(id), 2);
  json tracks = stored_list(id, "audio_tracks");
  // The offset is taken from start_at, 3.5, which itself stays in place, so the track does not
  // move. Track c has no start_at and gets 0.0.
  EXPECT_EQ(tracks[0], (json{{"id", "a"}, {"start_at", 3.5}, {"anchor_kind", "timeline"}, {"anchor_offset", 3.5}}));
  EXPECT_EQ(tracks[1], (json{{"id", "b"}, {"anchor_id", "s1"}}));
  EXPECT_EQ(tracks[2]["anchor_offset"], 0.0);
  auto stamp = project_row(id)->text("updated_at");
  // The second run finds nothing to fill in, returns 0 and leaves updated_at alone, so repeating
  // the back-fill does not make a project look edited.
  EXPECT_EQ(backfill_audio_track_anchors(id), 0);
  EXPECT_EQ(project_row(id)->text("updated_at"), stamp);
  EXPECT_THROW(backfill_audio_track_anchors("nope"), NotFoundError);
}

// ---- capture markers ----------------------------------------------------------

TEST_F(ProjectStoreTest, CaptureMarkersKeepValidEntriesAndReplaceWholeScenes) {
  auto id = make_project();
  json scenes = json::array({{{"type", "demo"}, {"id", "d1"}}, {{"type", "demo"}, {"id", "d2"}},
                             {{"type", "blank"}, {"id", "b"}}});
  publish_capture_markers(id, "d1",
                          {{"markers", json::array({{{"id", "a"}, {"t", 1}},
                                                    {{"id", "b"}, {"t", "2.5"}},
                                                    {{"id", "a"}, {"t", 3}},
                                                    {{"id", "neg"}, {"t", -1}},
                                                    {{"t", 4}},
                                                    {{"id", "nan"}, {"t", "soon"}},
                                                    {{"id", "none"}}})}});
  // Of seven entries two markers remain. The second "a" replaces the first, giving 3.0, and the
  // text "2.5" is read as a number. The negative time, the missing id, the time "soon" and the
  // missing time are dropped without failing the rest.
  EXPECT_EQ(load_capture_markers(id, scenes), (SceneMarkers{{"d1", {{"a", 3.0}, {"b", 2.5}}}}));
  // The result is limited to the demo scenes that are passed in. The rows of d1 are still stored,
  // as the next load with the full list shows.
  EXPECT_TRUE(load_capture_markers(id, json::array({scenes[2]})).empty());

  // Back-fill: d2 has a capture file, d1 has none and keeps its rows.
  auto dir = _project_dir(id) / "work" / "d2";
  fs::create_directories(dir);
  std::ofstream(dir / "cursor_track.json") << R"({"markers": [{"id": "x", "t": 0.5}, {"id": "y", "t": 1.5}]})";
  EXPECT_EQ(backfill_capture_markers(id, scenes), 2);
  EXPECT_EQ(load_capture_markers(id, scenes),
            (SceneMarkers{{"d1", {{"a", 3.0}, {"b", 2.5}}}, {"d2", {{"x", 0.5}, {"y", 1.5}}}}));

  // Publishing an empty list clears the scene's markers, since publishing replaces them as a
  // whole. The d2 markers stay, and d1 disappears from the map instead of mapping to an empty one.
  publish_capture_markers(id, "d1", {{"markers", json::array()}});
  EXPECT_EQ(load_capture_markers(id, scenes), (SceneMarkers{{"d2", {{"x", 0.5}, {"y", 1.5}}}}));
}

// ---- render status, outputs, provenance ---------------------------------------

TEST_F(ProjectStoreTest, RenderAndReviewStatusStamps) {
  auto id = make_project();
  set_column(id, "thumbnail", "old.jpg");
  set_render_status(id, "done", std::string("/x.mp4"), std::string(""));
  auto row = *project_row(id);
  // "done" writes one stamp to both columns. The empty thumbnail in that call means "no new one",
  // so old.jpg stays.
  EXPECT_EQ(row.text("last_render"), row.text("updated_at"));
  EXPECT_EQ(row.text("thumbnail"), "old.jpg");
  set_render_status(id, "error", std::nullopt, std::string("new.jpg"));
  auto after = *project_row(id);
  // A failed render leaves last_render at the last finished one, while a thumbnail that is given
  // is still stored.
  EXPECT_EQ(after.text("last_render"), row.text("last_render"));
  EXPECT_EQ(after.text("thumbnail"), "new.jpg");
  for (const char* bad : {"cancelled", "superseded", ""})
    EXPECT_THROW(set_render_status(id, bad), InvalidInputError) << bad;
  // The refused values left the status from the last accepted call in place.
  EXPECT_EQ(load_project(id).meta.render_status, "error");
  set_render_status("nope", "done");  // no such row: nothing happens

  set_review_status(id, {std::string("reviewed"), std::nullopt, std::optional<std::string>("check audio")});
  auto stamp = project_row(id)->text("updated_at");
  // An empty optional means "leave this field alone", so this call sets needs_work and keeps the
  // status and note of the call before. The stamp is read between the two calls, and a change of
  // needs_work must not move it.
  set_review_status(id, {std::nullopt, true, std::nullopt});
  auto meta = load_project(id).meta;
  EXPECT_EQ(meta.review_status, "reviewed");
  EXPECT_EQ(meta.review_note, "check audio");
  EXPECT_TRUE(meta.needs_work);
  EXPECT_EQ(meta.updated_at, stamp);
  // The note is an optional inside an optional. Passing an empty std::optional<std::string> fills
  // the outer one and leaves the inner one empty, which clears the note; std::nullopt would leave
  // it as it was.
  set_review_status(id, {std::nullopt, std::nullopt, std::optional<std::string>()});
  EXPECT_EQ(load_project(id).meta.review_note, std::nullopt);
}

TEST_F(ProjectStoreTest, StaleRenderingBecomesErrorAtStart) {
  auto a = make_project("A"), b = make_project("B"), c = make_project("C");
  set_render_status(a, "rendering");
  set_render_status(b, "rendering");
  auto stamp = project_row(a)->text("updated_at");
  auto ids = reconcile_stale_render_status();
  // Both lists are sorted because the order of the returned ids is not part of what is promised,
  // and the random id suffixes give no fixed order between runs.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(load_project(a).meta.render_status, "error");
  // The project turns to "error" but keeps its updated_at, since nobody edited it. The second call
  // returns nothing because no project is left in "rendering".
  EXPECT_EQ(project_row(a)->text("updated_at"), stamp);
  EXPECT_EQ(load_project(c).meta.render_status, "idle");
  EXPECT_TRUE(reconcile_stale_render_status().empty());
}

TEST_F(ProjectStoreTest, OutputsFollowTheRenderStateThenTheFixedNames) {
  auto id = make_project();
  auto dir = _project_dir(id);
  auto rendered = dir / "renders" / "hd" / "take.mp4";
  fs::create_directories(rendered.parent_path());
  std::ofstream(rendered) << "v";
  // The transcript is expected beside the video under the same base name, here take.srt for
  // take.mp4. The temporary stream closes at the end of the statement, so the file is complete
  // before the store looks for it.
  std::ofstream(fs::path(rendered).replace_extension(".srt")) << "1";
  {
    auto db = db_conn();
    db.execute("INSERT INTO render_state (project_id, status, output_path) VALUES (?, 'done', ?)",
               {id, rendered.string()});
  }
  EXPECT_EQ(get_output_path(id), rendered);
  EXPECT_EQ(get_transcript_path(id), fs::path(rendered).replace_extension(".srt"));
  EXPECT_EQ(get_master_output_path(id), std::nullopt);

  // The render_state row still names the removed file. A recorded path counts just while the file
  // exists, so the lookup falls through to the fixed names and finds none yet.
  fs::remove_all(dir / "renders");
  EXPECT_EQ(get_output_path(id), std::nullopt);
  EXPECT_EQ(get_transcript_path(id), std::nullopt);
  std::ofstream(dir / "output.webm") << "v";
  EXPECT_EQ(get_output_path(id), dir / "output.webm");
  std::ofstream(dir / "output.mp4") << "v";
  std::ofstream(dir / "output.srt") << "v";
  std::ofstream(dir / "output.master.mkv") << "v";
  // With both files present output.mp4 wins over output.webm, although the webm was there first.
  EXPECT_EQ(get_output_path(id), dir / "output.mp4");
  EXPECT_EQ(get_transcript_path(id), dir / "output.srt");
  EXPECT_EQ(get_master_output_path(id), dir / "output.master.mkv");
}

TEST_F(ProjectStoreTest, ProvenanceRoundTripAndStoryboard) {
  auto id = make_project();
  // The text form is canonical: keys sorted at both levels, a space after commas and colons, 1.0
  // kept apart from 2, and "é" escaped to ASCII. Equal data then gives equal text.
  EXPECT_EQ(normalize_provenance(json{{"b", 1}, {"a", {{"y", "é"}, {"x", json::array({1.0, 2})}}}}),
            R"({"a": {"x": [1.0, 2], "y": "\u00e9"}, "b": 1})");
  json first = {{"voice", "v1"}, {"takes", {1, 2}}};
  json second = {{"voice", "v2"}};
  record_render_provenance(id, "fx1", "pip", "/cache/fx1.key", "k1", first);
  // Same project, artifact and path as the line above, so this replaces the record. The row count
  // of 1 below shows that no second row is added.
  record_render_provenance(id, "fx1", "pip", "/cache/fx1.key", "k2", second);
  EXPECT_EQ(load_render_provenance(id, "fx1", "/cache/fx1.key"), second);
  EXPECT_EQ(load_render_provenance(id, "fx1", "/cache/other.key"), std::nullopt);
  {
    auto db = db_conn();
    EXPECT_EQ(db.query("SELECT 1 FROM render_artifact_provenance WHERE project_id = ?", {id}).size(), 1u);
    // '[1]' is valid JSON but not an object, and such a record reads as no provenance at all
    // instead of failing.
    db.execute("UPDATE render_artifact_provenance SET provenance = '[1]' WHERE project_id = ?", {id});
  }
  EXPECT_EQ(load_render_provenance(id, "fx1", "/cache/fx1.key"), std::nullopt);
  delete_render_provenance(id, "fx1");
  EXPECT_EQ(load_render_provenance(id, "fx1", "/cache/fx1.key"), std::nullopt);

  EXPECT_EQ(get_storyboard_source("nope"), std::nullopt);
  // An existing project without a storyboard gives empty text, while an unknown project gives no
  // value, so callers can tell the two apart.
  EXPECT_EQ(get_storyboard_source(id), "");
  json effects =
      json::array({{{"id", "h"}, {"kind", "hyperframes"}, {"composition", "hf_1"}, {"start", 0}, {"duration", 2}}});
  write_timeline_and_storyboard(id, json::array(), json::array(), effects, "1080x1920", "# Board", true);
  EXPECT_EQ(get_storyboard_source(id), "# Board");
  auto project = load_project(id);
  EXPECT_TRUE(project.captions);
  EXPECT_EQ(project.output_resolution, "1080x1920");
  auto users = list_projects_using_hyperframes_composition("hf_1");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].id, id);
  EXPECT_TRUE(list_projects_using_hyperframes_composition("hf_2").empty());
}

// ---- music links ----------------------------------------------------------------

TEST_F(ProjectStoreTest, MusicLinksAndUnlinkDropsTracksAndGroupMembers) {
  auto id = make_project();
  link_track_to_project("t1", id);
  // Reads the single link row without a WHERE, which works because SetUp emptied the table and one
  // link has been made so far.
  auto first_time = db_conn().query_one("SELECT created_at FROM music_track_projects")->text("created_at");
  // Linking again must change nothing: the list still shows t1 once, and its created_at is the
  // first one.
  link_track_to_project("t1", id);
  link_track_to_project("t2", id);
  EXPECT_EQ(list_tracks_for_project(id), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(db_conn().query_one("SELECT created_at FROM music_track_projects WHERE music_track_id = 't1'")
                ->text("created_at"),
            first_time);

  set_column(id, "audio_tracks",
             R"([{"id": "m1", "music_track_id": "t1"}, {"id": "v"}, {"id": "m2", "music_track_id": "t2"},
                 {"id": "m3", "music_track_id": "t1"}])");
  set_column(id, "scenes", R"([{"type": "blank", "id": "s"}])");
  set_column(id, "groups",
             R"([{"id": "g1", "member_ids": ["m1", "v", "s"]}, {"id": "g2", "member_ids": ["m3", "v"]}])");
  auto stamp = project_row(id)->text("updated_at");
  // Tracks m1 and m3 come from t1 and go. Group g1 loses m1 and keeps v and s; g2 would be left
  // with v alone and is dropped as a whole. Doing both in one call keeps groups from naming tracks
  // that no longer exist.
  unlink_track_from_project("t1", id);
  EXPECT_EQ(list_tracks_for_project(id), std::vector<std::string>{"t2"});
  json tracks = stored_list(id, "audio_tracks");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]["id"], "v");
  EXPECT_EQ(tracks[1]["id"], "m2");
  EXPECT_EQ(stored_list(id, "groups"), json::parse(R"([{"id": "g1", "member_ids": ["v", "s"]}])"));
  // Unlinking edits the stored lists but does not count as an edit of the project, so updated_at
  // stays.
  EXPECT_EQ(project_row(id)->text("updated_at"), stamp);
  EXPECT_NO_THROW(load_project(id));

  // Not linked: its tracks still go. Unknown project: no error.
  set_column(id, "audio_tracks", R"([{"id": "m9", "music_track_id": "t9"}, {"id": "v"}])");
  unlink_track_from_project("t9", id);
  EXPECT_EQ(stored_list(id, "audio_tracks").size(), 1u);
  EXPECT_NO_THROW(unlink_track_from_project("t1", "nope"));

  {
    auto db = db_conn();
    db.execute("INSERT INTO music_tracks (id, draft_file_path) VALUES ('t1', '/d.wav')");
  }
  EXPECT_EQ(get_music_track_active_path("t1"), "/d.wav");
  db_conn().execute("UPDATE music_tracks SET mastered_file_path = '/m.wav' WHERE id = 't1'");
  // The mastered file wins over the draft as soon as it is set; before that the draft is the
  // active one, and an unknown track has no path.
  EXPECT_EQ(get_music_track_active_path("t1"), "/m.wav");
  EXPECT_EQ(get_music_track_active_path("none"), std::nullopt);
  // The id is put together from its two arguments alone. No project with this id was created, so
  // the function needs no row.
  EXPECT_EQ(project_owned_music_track_id("p-1a2b3c4d", "music"), "rm_p-1a2b3c4d_music");
}

}  // namespace
}  // namespace server::projects
