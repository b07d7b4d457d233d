// The talking-head conversion, media-card trim bake and asset promotion
// routes, in process against a store database on disk, with real ffmpeg
// media and the avatar-engine stand-in for the speech calibration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "server/queue_runtime.h"
#include "app_call.h"
#include "base/process.h"
#include "peer_standin.h"
#include "server/connections/registry.h"
#include "server/db.h"
#include "server/projects.h"
#include "api/media_assets.h"
#include "api/project_pip.h"
#include "api/projects.h"
#include "server/tests/store_fixture.h"
#include "server/tests/temp_db.h"
#include "tessarine_shared/http_app.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessarine_shared::Request;

// The initialiser runs before main, so the store has been pointed at its temporary database by the
// time a fixture first opens it. The variable only gives the call a place to run and is never
// read.
[[maybe_unused]] const bool project_pip_temp_db = server_tests::use_temp_db();

using ProjectPipAnswer = api_tests::JsonAnswer;

// Returns void because ASSERT_EQ needs it. A failed run ends this helper and marks the test
// failed, but the caller carries on with its next line. The -y lets a fixture be written again
// over an earlier one.
void ffmpeg(std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  ASSERT_EQ(base::run_process(spec).exit_code, 0);
}

// The wrappers and keys are switched off, so ffprobe prints bare values, one per line and each
// with its newline: two stream entries come back as "h264\nyuv420p\n". Callers compare that text
// whole or pass it to std::stod, which stops at the newline.
std::string probe(const fs::path& file, const std::string& entries) {
  base::ProcessSpec spec;
  spec.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries,
               "-of", "default=noprint_wrappers=1:nokey=1", file.string()};
  return base::run_process(spec).output;
}

// Scenes meet with cuts, so starts add up without crossfade overlaps.
json th(const std::string& id, json extra = json::object()) {
  // No duration is set by default, so a head's length has to come from a rendered segment or from
  // the estimate unless the caller gives one.
  json s = {{"id", id}, {"type", "talking_head"}, {"text", ""}, {"transition_in", "cut"}, {"transition_out", "cut"}};
  // The merge comes last, so `extra` can replace a default as well as add a field.
  s.update(extra);
  return s;
}
json screen(const std::string& id, double duration) {
  return {{"id", id}, {"type", "screen"}, {"duration", duration}, {"transition_in", "cut"}, {"transition_out", "cut"}};
}
// The start is on the timeline of the whole project, not relative to a scene. `extra` can override
// the kind, which is how a clip becomes an already existing talking_head_pip.
json clip(const std::string& id, double start, json extra = json::object()) {
  json c = {{"id", id}, {"kind", "composition"}, {"start", start}, {"duration", 1.0}};
  c.update(extra);
  return c;
}
// Returns a copy, or JSON null when nothing matches, so callers assert is_object() before they
// read fields from it.
json by_id(const json& list, const std::string& id) {
  for (const auto& item : list)
    if (item.value("id", "") == id) return item;
  return nullptr;
}
std::vector<std::string> ids(const json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["id"]);
  return out;
}

// A hundred speakable characters: 9.12 s at the default timing, 9.1 as an estimate.
const std::string kHundredChars = std::string(100, 'a') + ".";

// Calls the project routes in process, with no gate in front of them. A test writes scenes, clips
// and groups straight into the project row, calls a route, then compares the answer with what the
// store holds.
class ProjectPip : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Clears the engine connections, so the address that the estimate test sets cannot reach
    // another test and change its default speech timing.
    server::get_db().execute("DELETE FROM connection_registry");
    server::connections::clear_base_url("pellowin");
    app_.include_router(api::projects_router(queue_), "/api");
  }
  // The trigger belongs to the failed-save test. Dropping it here works even when an assertion
  // ends that test early; left in place it would abort later updates of projects, including the
  // one in project(). IF EXISTS covers the tests that never create it.
  void TearDown() override { server::_get_conn().exec_script("DROP TRIGGER IF EXISTS refuse_project_saves;"); }

  ProjectPipAnswer call(const std::string& method, const std::string& target, const json& body = nullptr) const {
    return api_tests::call_app(app_, method, target, body);
  }

  static std::string project(const json& scenes, const json& effects = json::array(),
                             const json& groups = json::array()) {
    server::models::CreateProjectRequest req;
    req.name = "Pip";
    // Creating the project through the store gives it a real id and row before the columns are
    // overwritten.
    auto id = server::projects::create_project(req).meta.id;
    // A raw UPDATE skips the checks and the clip anchoring of a normal save, so a test can start
    // from states such as a clip far past the end. A test that needs the anchor has to save
    // through PUT instead.
    server::_get_conn().execute("UPDATE projects SET scenes = ?, effects_tracks = ?, groups = ? WHERE id = ?",
                                {scenes.dump(), effects.dump(), groups.dump(), id});
    return id;
  }
  static std::string column(const std::string& id, const std::string& name) {
    // A column name cannot be a bound parameter, so it is joined into the SQL and must be a
    // literal from the test. The project must exist and the column must not be NULL, because both
    // results are dereferenced unchecked.
    return *server::_get_conn().query_one("SELECT " + name + " AS v FROM projects WHERE id = ?", {id})->text("v");
  }
  static int64_t asset_rows() {
    return *server::_get_conn().query_one("SELECT COUNT(*) AS n FROM media_assets")->integer("n");
  }
  // A rendered segment of `seconds` for the scene in the project's work folder.
  static void segment(const std::string& project_id, const std::string& scene_id, double seconds) {
    // The conversion looks for a scene's rendered length under work/<scene id>/segment.mp4, so the
    // folder and file name must match this layout.
    auto dir = server::projects::_project_dir(project_id) / "work" / scene_id;
    fs::create_directories(dir);
    // 25 frames a second over 6 seconds is 150 whole frames, so the measured length meets the 1e-6
    // tolerance used later. Both sides of 64x36 are even, which yuv420p needs for H.264.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=25:duration=" + std::to_string(seconds), "-pix_fmt",
            "yuv420p", (dir / "segment.mp4").string()});
  }

  // Declared before app_, so it is destroyed after the application whose router was built with it.
  server::queue_runtime::QueueRuntime queue_;
  tessarine_shared::HttpApp app_{"test", "0"};
};

// ---- Conversion -------------------------------------------------------------

TEST_F(ProjectPip, ConversionPlacesPipsOverTheNextVisualSceneAndMovesClips) {
  struct Case {
    const char* what;
    json scenes, effects;
    // Whether scene A gets a rendered six-second segment, which then counts as its length instead
    // of the estimate.
    bool segment_a;
    json scenes_after;                           // [id, duration] of the saved scenes
    json pips;                                   // [id, start, duration]
    std::map<std::string, double> clip_starts;   // the moved clips (others dropped)
  };
  // In the first case the old timeline is A 0-6, S 6-10, B from 10, then T. S grows from 4 to 6 to
  // hold A's pip and T from 8 to 9.1 to hold B's. Clip inS at 7.0 was 1 s into S, which now starts
  // at 0, so it lands on 1.0. Clip inB was 1 s into B, whose pip now starts at 6, so it lands on
  // 7.0. Clip late is capped 0.01 s before the new end: 6.0 + 9.1 - 0.01 = 15.09.
  const std::vector<Case> cases = {
      {"segment, estimate and screens",
       json::array({th("A"), screen("S", 4), th("B", {{"text", kHundredChars}}), screen("T", 8)}),
       json::array({clip("inA", 1.5), clip("inS", 7.0), clip("inB", 11.0), clip("late", 40.0),
                    clip("foreign", 2.0, {{"kind", "talking_head_pip"}})}),
       true,
       json::array({json::array({"S", 6.0}), json::array({"T", 9.1})}),
       json::array({json::array({"pip_A", 0.0, 6.0}), json::array({"pip_B", 6.0, 9.1})}),
       {{"inA", 1.5}, {"inS", 1.0}, {"inB", 7.0}, {"late", 15.09}}},
      {"two heads hold one screen",
       json::array({th("H1", {{"duration", 5}}), th("H2", {{"duration", 7}}), screen("S", 3)}),
       json::array(), false,
       json::array({json::array({"S", 7.0})}),
       json::array({json::array({"pip_H1", 0.0, 5.0}), json::array({"pip_H2", 0.0, 7.0})}),
       {}},
      {"trailing head leaves no pip and drops its clips",
       json::array({screen("S", 3), th("Z", {{"duration", 4}})}),
       json::array({clip("overZ", 4.0), clip("overS", 1.0)}), false,
       json::array({json::array({"S", 3.0})}), json::array(), {{"overS", 1.0}}},
      {"clip past the end is capped inside the last scene",
       json::array({screen("S", 4)}), json::array({clip("past", 9.0)}), false,
       json::array({json::array({"S", 4.0})}), json::array(), {{"past", 3.99}}},
  };
  for (const auto& c : cases) {
    auto id = project(c.scenes, c.effects);
    // The segment is stored under the project's id, so it can only be made after project() and
    // must exist before the route measures it.
    if (c.segment_a) segment(id, "A", 6.0);
    auto got = call("POST", "/api/projects/" + id + "/convert-talking-heads-to-pip");
    ASSERT_EQ(got.status, 200) << c.what << got.body.dump();
    const json& scenes = got.body["scenes"];
    // A fatal check, because the loop below indexes scenes_after by the position in the answer.
    ASSERT_EQ(scenes.size(), c.scenes_after.size()) << c.what;
    for (size_t i = 0; i < scenes.size(); ++i) {
      EXPECT_EQ(scenes[i]["id"], c.scenes_after[i][0]) << c.what;
      EXPECT_NEAR(scenes[i]["duration"].get<double>(), c.scenes_after[i][1].get<double>(), 1e-6) << c.what;
    }
    const json& clips = got.body["effects_tracks"];
    // The exact total catches clips that should be gone. The first case allows 2 pips and 4 moved
    // clips, so the old talking_head_pip clip "foreign" must have been dropped; in the
    // trailing-head case "overZ" must be gone too.
    EXPECT_EQ(clips.size(), c.pips.size() + c.clip_starts.size()) << c.what << clips.dump();
    // Two heads in a row share the next visual scene: both pips start at 0.0, and S is stretched
    // from 3 to 7, the longer of the two.
    for (const auto& pip : c.pips) {
      json p = by_id(clips, pip[0]);
      ASSERT_TRUE(p.is_object()) << c.what << pip;
      EXPECT_EQ(p["kind"], "talking_head_pip");
      EXPECT_NEAR(p["start"].get<double>(), pip[1].get<double>(), 1e-6) << c.what << pip;
      EXPECT_NEAR(p["duration"].get<double>(), pip[2].get<double>(), 1e-6) << c.what << pip;
      // Layer, position and animations are expected to be the same for each pip, whichever head it
      // came from.
      EXPECT_EQ(p["z_index"], 10);
      EXPECT_EQ(p["offset_x"], 1474.0);
      EXPECT_EQ(p["offset_y"], 24.0);
      EXPECT_EQ(p["animation_in"], "slide_left");
      EXPECT_EQ(p["animation_out"], "fade");
    }
    for (const auto& [clip_id, start] : c.clip_starts) {
      json moved = by_id(clips, clip_id);
      ASSERT_TRUE(moved.is_object()) << c.what << clip_id;
      EXPECT_NEAR(moved["start"].get<double>(), start, 1e-6) << c.what << clip_id;
    }
    // Clips are saved in order of start. Equal starts are allowed, since pips over the same scene
    // begin together.
    for (size_t i = 1; i < clips.size(); ++i)
      EXPECT_LE(clips[i - 1]["start"].get<double>(), clips[i]["start"].get<double>()) << c.what;
    // What the answer shows is what was stored.
    auto stored = call("GET", "/api/projects/" + id);
    EXPECT_EQ(stored.body["effects_tracks"], clips) << c.what;
    EXPECT_EQ(stored.body["scenes"], scenes) << c.what;
  }
  EXPECT_EQ(call("POST", "/api/projects/nope/convert-talking-heads-to-pip").body["detail"], "Project not found");
}

TEST_F(ProjectPip, MovedClipsKeepTheirNewStartsThroughLaterSaves) {
  // A fills 0-3 and S 3-7, so a clip at 5.0 sits 2 s into S. Once A is gone S starts at 0.
  auto id = project(json::array({th("A", {{"duration", 3}}), screen("S", 4)}));
  // Saved once through the store, so the clip carries the anchor the save gives it.
  ASSERT_EQ(call("PUT", "/api/projects/" + id, {{"effects_tracks", json::array({clip("c", 5.0)})}}).status, 200);
  auto got = call("POST", "/api/projects/" + id + "/convert-talking-heads-to-pip");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  EXPECT_NEAR(by_id(got.body["effects_tracks"], "c")["start"].get<double>(), 2.0, 1e-6);  // 2 s into S
  // Sends the converted state back as the editor would. If the clip still carried an anchor from
  // the old timeline, this save could shift it a second time.
  auto again = call("PUT", "/api/projects/" + id,
                    {{"scenes", got.body["scenes"]}, {"effects_tracks", got.body["effects_tracks"]}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_NEAR(by_id(again.body["effects_tracks"], "c")["start"].get<double>(), 2.0, 1e-6);
  EXPECT_NEAR(by_id(again.body["effects_tracks"], "pip_A")["start"].get<double>(), 0.0, 1e-6);
}

TEST_F(ProjectPip, GroupsLoseRemovedMembersAndTheEditorCanSaveTheAnswer) {
  // A fills 0-3, S 3-7 and Z 7-9. Z has no visual scene after it, so it leaves no pip, and overZ
  // at 7.5 goes with it.
  auto id = project(json::array({th("A", {{"duration", 3}}), screen("S", 4), th("Z", {{"duration", 2}})}),
                    json::array({clip("c1", 3.5), clip("c2", 4.0), clip("overZ", 7.5)}),
                    json::array({{{"id", "g1"}, {"member_ids", {"A", "S"}}},
                                 {{"id", "g2"}, {"member_ids", {"c1", "c2", "overZ"}}}}));
  auto got = call("POST", "/api/projects/" + id + "/convert-talking-heads-to-pip");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  // g1 is left with S alone once A is removed, and the group disappears. g2 still has two members
  // after losing overZ, so it stays.
  ASSERT_EQ(got.body["groups"].size(), 1u);
  EXPECT_EQ(got.body["groups"][0]["id"], "g2");
  EXPECT_EQ(got.body["groups"][0]["member_ids"], json({"c1", "c2"}));
  // A save refuses a group that names an unknown member, so this PUT passes only if the conversion
  // has removed each dangling id.
  auto put = call("PUT", "/api/projects/" + id,
                  {{"scenes", got.body["scenes"]},
                   {"effects_tracks", got.body["effects_tracks"]},
                   {"groups", got.body["groups"]}});
  EXPECT_EQ(put.status, 200) << put.body.dump();
}

TEST_F(ProjectPip, OnlyTalkingHeadsAreRefusedAndNothingIsWritten) {
  auto id = project(json::array({th("A", {{"duration", 3}, {"text", "First line."}}),
                                 th("B", {{"duration", 2}, {"text", "Second line."}})}),
                    json::array({clip("c", 1.0), clip("pip_old", 0.0, {{"kind", "talking_head_pip"}})}),
                    json::array({{{"id", "g"}, {"member_ids", {"A", "B"}}}}));
  std::vector<std::string> before;
  // updated_at is compared as well, so a write that stores the same content again would still be
  // noticed.
  for (const char* name : {"scenes", "effects_tracks", "groups", "updated_at"}) before.push_back(column(id, name));
  auto got = call("POST", "/api/projects/" + id + "/convert-talking-heads-to-pip");
  // The refusal has to come before the old pip is cleared: pip_old would be dropped by a
  // conversion that goes through, but here it must survive.
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body["detail"],
            "Every scene is a talking head: there is no scene to place the picture-in-picture clips over. Add a "
            "visual scene after a talking head, then convert.");
  std::vector<std::string> after;
  for (const char* name : {"scenes", "effects_tracks", "groups", "updated_at"}) after.push_back(column(id, name));
  EXPECT_EQ(after, before);
  EXPECT_EQ(call("GET", "/api/projects/" + id).body["scenes"][1]["text"], "Second line.");
}

TEST_F(ProjectPip, ProjectWithoutScenesKeepsItsClips) {
  // An empty scene list is not the same as a list of heads alone: it answers 200, and with no last
  // scene to cap against the clip keeps its start.
  auto id = project(json::array(), json::array({clip("c", 2.0)}));
  auto got = call("POST", "/api/projects/" + id + "/convert-talking-heads-to-pip");
  EXPECT_EQ(got.status, 200) << got.body.dump();
  auto stored = call("GET", "/api/projects/" + id);
  ASSERT_EQ(stored.body["effects_tracks"].size(), 1u) << got.body.dump();
  EXPECT_EQ(stored.body["effects_tracks"][0]["start"], 2.0);
}

// ---- Talking-head estimate ---------------------------------------------------

TEST_F(ProjectPip, TalkingHeadEstimateRoundsAndFloors) {
  e2e::PeerStandinOptions options;
  options.role = "avatar";
  e2e::PeerStandin peer(options);
  server::connections::set_base_url("pellowin", peer.url());
  // Only the voice "narrator" is calibrated. At 0.1 s per character, 38 letters take 3.8 s. The
  // words_per_second figure would give 0.5 s for this single long word, and so the 2 s floor,
  // which shows that the character rate is the one used.
  json narrator = json::array({{{"voice_id", "narrator"}, {"checkpoint", "n"}, {"words_per_second", 2.0},
                                {"sample_count", 3}, {"updated_at", "2026-01-01T00:00:00+00:00"},
                                {"seconds_per_char", 0.1}, {"char_sample_count", 3}}});
  peer.script("/tts/calibration", {{"json", narrator}});
  const std::string ten(10, 'a'), thirty_eight(38, 'a');
  struct Case {
    const char* what;
    json scene;
    std::optional<std::string> project_voice;
    // Stopping the engine is not undone, so a case that sets this must come last in the table.
    bool stop_engine;
    double expected;
  };
  // The default is 0.0912 s per character: 38 letters give 3.4656, rounded to 3.5. With the
  // calibrated voice, speed 1.25 gives 3.8 / 1.25 = 3.04, rounded to 3.0. A scene's own duration
  // is returned as it is: 7.25 is not rounded to a tenth. In the last case, a calibration
  // remembered from the earlier ones would show up as 3.8 instead of 3.5.
  const std::vector<Case> cases = {
      {"short text floors at 2", th("t", {{"text", ten}}), std::nullopt, false, 2.0},         // 0.912 s
      {"to the tenth", th("t", {{"text", thirty_eight}}), std::nullopt, false, 3.5},          // 3.4656 s
      {"empty text", th("t"), std::nullopt, false, 5.0},
      {"own duration", th("t", {{"text", ten}, {"duration", 7.25}}), std::nullopt, false, 7.25},
      {"scene voice calibrated", th("t", {{"text", thirty_eight}, {"voice", "narrator"}}), std::nullopt, false,
       3.8},
      {"project voice calibrated", th("t", {{"text", thirty_eight}}), "narrator", false, 3.8},
      {"speed divides", th("t", {{"text", thirty_eight}, {"voice", "narrator"}, {"speed", 1.25}}), std::nullopt,
       false, 3.0},
      {"engine down gives the default", th("t", {{"text", thirty_eight}}), "narrator", true, 3.5},
  };
  for (const auto& c : cases) {
    if (c.stop_engine) peer.stop();
    auto scene = base::validate<server::models::TalkingHeadSceneModel>(c.scene);
    EXPECT_DOUBLE_EQ(api::_estimate_talking_head_seconds(scene, c.project_voice), c.expected) << c.what;
  }
}

// ---- Bake ---------------------------------------------------------------------

class ProjectBake : public ProjectPip {
 protected:
  // Runs once for the whole suite, so the slow encodes are not repeated. Tests work on the copies
  // that asset() makes, which leaves them free to delete files.
  static void SetUpTestSuite() {
    dir_ = store_test::data_root() / "bake-fixtures";
    fs::create_directories(dir_);
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=10", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
            (dir_ / "ten.mp4").string()});
    // Sound alone: it has a duration to measure but no video stream, which makes the encode step
    // fail.
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=10", (dir_ / "tone.wav").string()});
  }
  // A library row for a copy of fixture `file`, owned by `owner` when given.
  static std::string asset(const std::string& id, const std::string& file,
                           const std::optional<std::string>& owner = std::nullopt, bool library = false) {
    // `library` picks the connection that receives the row: the promotion test uses get_db(), the
    // bake tests _get_conn(). Without an owner the column is NULL and the asset belongs to no
    // project.
    auto folder = store_test::data_root() / "media-library";
    fs::create_directories(folder);
    auto path = folder / (id + fs::path(file).extension().string());
    // Tests reuse the same asset ids, so both the copy and the INSERT OR REPLACE below must accept
    // an earlier one.
    fs::copy_file(dir_ / file, path, fs::copy_options::overwrite_existing);
    (library ? server::get_db() : server::_get_conn()).execute(
        "INSERT OR REPLACE INTO media_assets (id, name, media_type, mime_type, stored_filename, stored_path, size_bytes, "
        "content_hash, owner_project_id, created_at, updated_at) VALUES (?, ?, 'video', 'video/mp4', ?, ?, 1, "
        "'h', ?, 't', 't')",
        {id, id, path.filename().string(), path.string(), owner});
    return id;
  }
  // The path names a file that does not exist, so a bake that read it instead of the managed asset
  // would fail. `asset_id` is JSON so that a case can pass null.
  static json card(const std::string& id, const json& asset_id, double trim_in, double trim_out) {
    return {{"id", id},         {"type", "media_card"}, {"path", "/nowhere/x.mp4"}, {"asset_id", asset_id},
            {"duration", 10.0}, {"trim_in", trim_in},   {"trim_out", trim_out}};
  }
  static std::vector<fs::path> baked_files(const std::string& project_id) {
    std::vector<fs::path> out;
    // With an error code, a missing assets folder gives an empty listing instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server::projects::get_assets_dir(project_id), ec))
      out.push_back(e.path());
    return out;
  }
  static inline fs::path dir_;
};

TEST_F(ProjectBake, BakesTheTrimIntoAProjectVideo) {
  asset("asset_src000000001", "ten.mp4");
  // Cutting 1.5 s from the front of the ten-second source must leave 8.5 s.
  auto id = project(json::array({card("intro_card", "asset_src000000001", 1.5, 0.0)}));
  auto got = call("POST", "/api/projects/" + id + "/scenes/intro_card/bake-trim");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  const json& asset_item = got.body["asset"];
  const std::string new_id = asset_item["id"];
  EXPECT_TRUE(std::regex_match(new_id, std::regex("asset_[0-9a-f]{12}"))) << new_id;
  // The name is built from the scene id, with the underscore turned into a space.
  EXPECT_EQ(asset_item["name"], "intro card (baked trim)");
  EXPECT_EQ(asset_item["tags"], json({"derived", "baked-trim"}));
  const fs::path file = server::projects::get_assets_dir(id) / (new_id + ".mp4");
  ASSERT_TRUE(fs::is_regular_file(file));
  // The tolerance of 0.1 s is two and a half frames at 25 frames a second, room for the cut to
  // fall on a frame boundary.
  EXPECT_NEAR(std::stod(probe(file, "format=duration")), 8.5, 0.1);
  EXPECT_EQ(probe(file, "stream=codec_name,pix_fmt"), "h264\nyuv420p\n");
  const json& scene = got.body["project"]["scenes"][0];
  // The card now points at the new file, so its old path is emptied and both trims go back to
  // zero. Trims left in place would cut the baked video a second time.
  EXPECT_EQ(scene["asset_id"], new_id);
  EXPECT_EQ(scene["path"], "");
  EXPECT_EQ(scene["trim_in"], 0.0);
  EXPECT_EQ(scene["trim_out"], 0.0);
  EXPECT_NEAR(scene["duration"].get<double>(), 8.5, 0.1);
  EXPECT_EQ(scene["duration_source"], "actual");
  // The source stays, and the library's reusable list never shows the bake.
  EXPECT_TRUE(server::_get_conn().query_one("SELECT 1 FROM media_assets WHERE id = 'asset_src000000001'"));
  // The project as owner is what marks the bake as its own media rather than a shared library
  // item.
  EXPECT_EQ(*server::_get_conn().query_one("SELECT owner_project_id AS o FROM media_assets WHERE id = ?",
                                           {new_id})->text("o"), id);
}

TEST_F(ProjectBake, RefusalsChangeNothing) {
  asset("asset_src000000001", "ten.mp4");
  asset("asset_other0000001", "ten.mp4", "someone-else");
  asset("asset_gone00000001", "ten.mp4");
  // The row stays while its file goes. This must give the same 404 as an id with no row at all.
  fs::remove(store_test::data_root() / "media-library" / "asset_gone00000001.mp4");
  struct Case {
    json scene;
    std::string scene_id;
    int status;
    std::string detail;
  };
  // Trims of 6 and 4 add up to the full 10 s, so nothing playable would be left. The zero-trim
  // case is refused separately, with its own message.
  const std::vector<Case> cases = {
      {card("c", "asset_src000000001", 1, 0), "missing", 404, "Scene not found"},
      {screen("c", 4), "c", 422, "Permanent trim is available only for Media Cards from managed assets"},
      {card("c", nullptr, 1, 0), "c", 422, "Permanent trim is available only for Media Cards from managed assets"},
      {card("c", "asset_src000000001", 0, 0), "c", 422, "This Media Card has no trim to bake"},
      {card("c", "asset_src000000001", 6, 4), "c", 422, "Scene trim leaves no playable media"},
      {card("c", "asset_other0000001", 1, 0), "c", 409, "Media Card source belongs to another project"},
      {card("c", "asset_gone00000001", 1, 0), "c", 404, "Media Card source asset is unavailable"},
      {card("c", "asset_unknown00001", 1, 0), "c", 404, "Media Card source asset is unavailable"},
  };
  for (const auto& c : cases) {
    auto id = project(json::array({c.scene}));
    // Scenes, asset rows and files are each checked after the refusal, since a bake touches all
    // three.
    const std::string before = column(id, "scenes");
    const int64_t rows = asset_rows();
    auto got = call("POST", "/api/projects/" + id + "/scenes/" + c.scene_id + "/bake-trim");
    EXPECT_EQ(got.status, c.status) << c.detail;
    EXPECT_EQ(got.body["detail"], c.detail);
    EXPECT_EQ(column(id, "scenes"), before) << c.detail;
    EXPECT_EQ(asset_rows(), rows) << c.detail;
    EXPECT_TRUE(baked_files(id).empty()) << c.detail;
  }
  EXPECT_EQ(call("POST", "/api/projects/nope/scenes/c/bake-trim").body["detail"], "Project not found");
}

TEST_F(ProjectBake, FailedEncodeOrSaveLeavesNoFileAndNoRow) {
  asset("asset_src000000001", "ten.mp4");
  asset("asset_tone00000001", "tone.wav");  // measurable, but has no picture to encode
  {
    // The row claims a video, so the request passes the checks on the asset and fails only when
    // ffmpeg runs.
    auto id = project(json::array({card("c", "asset_tone00000001", 1, 0)}));
    const int64_t rows = asset_rows();
    auto got = call("POST", "/api/projects/" + id + "/scenes/c/bake-trim");
    EXPECT_EQ(got.status, 500);
    const std::string detail = got.body["detail"];
    // rfind with position 0 can match only at the start, so this tests the prefix. The tool's own
    // words must follow it, cut to at most 300 characters.
    EXPECT_EQ(detail.rfind("Could not bake the media trim: ", 0), 0u) << detail;
    EXPECT_GT(detail.size(), std::string("Could not bake the media trim: ").size());
    EXPECT_LE(detail.size(), std::string("Could not bake the media trim: ").size() + 300);
    EXPECT_EQ(asset_rows(), rows);
    EXPECT_TRUE(baked_files(id).empty());
  }
  {
    auto id = project(json::array({card("c", "asset_src000000001", 1, 0)}));
    const std::string before = column(id, "scenes");
    const int64_t rows = asset_rows();
    // The trigger must come after project(), which itself updates the row. Here the encode
    // succeeds and the save of the scene fails, so the finished file and its new asset row both
    // have to be taken back.
    server::_get_conn().exec_script(
        "CREATE TRIGGER refuse_project_saves BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto got = call("POST", "/api/projects/" + id + "/scenes/c/bake-trim");
    EXPECT_EQ(got.status, 500) << got.body.dump();
    EXPECT_EQ(asset_rows(), rows);
    EXPECT_TRUE(baked_files(id).empty());
    EXPECT_EQ(column(id, "scenes"), before);
  }
}

// ---- Promotion ------------------------------------------------------------------

TEST_F(ProjectBake, PromotionAnswersTheServiceRefusals) {
  auto id = project(json::array());
  asset("asset_mine00000001", "ten.mp4", id, true);
  asset("asset_other0000001", "ten.mp4", "someone-else", true);
  asset("asset_gone00000001", "ten.mp4", id, true);
  fs::remove(store_test::data_root() / "media-library" / "asset_gone00000001.mp4");
  asset("asset_still0000001", "ten.mp4", id, true);
  // asset() writes each row as a video, so the type is changed afterwards to reach the refusal for
  // other media.
  server::get_db().execute("UPDATE media_assets SET media_type = 'image' WHERE id = 'asset_still0000001'");
  struct Case {
    std::string asset_id;
    int status;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {"asset_other0000001", 409, "Only media owned by this project can be promoted"},
           {"asset_still0000001", 409, "Only project video assets can be promoted"},
           {"asset_gone00000001", 404, "Project media asset file is unavailable"},
           {"asset_missing00001", 404, "Project media asset was not found"},
       }) {
    auto got = call("POST", "/api/projects/" + id + "/media-assets/" + c.asset_id + "/promote");
    EXPECT_EQ(got.status, c.status) << c.asset_id;
    EXPECT_EQ(got.body["detail"], c.detail) << c.asset_id;
  }
  auto got = call("POST", "/api/projects/" + id + "/media-assets/asset_mine00000001/promote");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  // Promotion makes a new asset with its own id and tag. The source row keeps its owner, so the
  // project goes on using its copy.
  EXPECT_NE(got.body["id"], "asset_mine00000001");
  EXPECT_NE(std::find(got.body["tags"].begin(), got.body["tags"].end(), "project-promoted"), got.body["tags"].end());
  EXPECT_EQ(*server::get_db().query_one("SELECT owner_project_id AS o FROM media_assets WHERE id = "
                                           "'asset_mine00000001'")->text("o"), id);
  EXPECT_EQ(call("POST", "/api/projects/nope/media-assets/asset_mine00000001/promote").body["detail"],
            "Project not found");
}

}  // namespace
