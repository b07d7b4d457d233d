// The timeline store and the timeline, narration-fit and timing-metrics
// routes, in process against a store database on disk, with the avatar-engine
// stand-in on a free loopback port answering (or failing) the calibration.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "server/queue_runtime.h"
#include "app_call.h"
#include "peer_standin.h"
#include "server/connections/pellowin_client_testing.h"
#include "server/connections/registry.h"
#include "server/projects.h"
#include "api/project_timeline.h"
#include "api/projects.h"
#include "api/timing_metrics.h"
#include "server/timeline_store.h"
#include "server/timeline_store_testing.h"
#include "server/timing_residuals.h"
#include "server/tests/store_fixture.h"
#include "server/tests/temp_db.h"
#include "tessarine_shared/http_app.h"

namespace {

namespace pc = server::connections::pellowin_client;
namespace tl_store = server::timeline_store;
using e2e::PeerStandin;
using nlohmann::json;
using tessarine_shared::Request;

// The value is never read; the call matters. It runs during static initialization, before any test
// body, so the store is already pointed at a temporary database when the first connection is
// opened.
[[maybe_unused]] const bool project_timeline_temp_db = server_tests::use_temp_db();

using ProjectTimelineAnswer = api_tests::JsonAnswer;

// Returns a prvalue, which C++17 builds directly in the caller's variable, so no copy or move of a
// running peer takes place.
PeerStandin project_timeline_avatar_standin() {
  e2e::PeerStandinOptions options;
  options.role = "avatar";
  return PeerStandin(options);
}

// 101 characters in all, but the fit's reason text counts 100 of them, so the closing full stop
// adds nothing to the expected speech time. The expected durations below depend on this length.
const std::string kProjectTimelineHundredChars = std::string(100, 'a') + ".";

// `extra` is merged last, so a key given there replaces the default of the same name as well as
// adding new ones. The same holds for the clip builder below.
json project_timeline_screen(const std::string& id, double start, double duration, json extra = json::object()) {
  json s = {{"id", id}, {"type", "screen"}, {"start", start}, {"duration", duration}};
  s.update(extra);
  return s;
}

json project_timeline_clip(const std::string& id, const std::string& kind, double start, double duration,
          json extra = json::object()) {
  json c = {{"id", id}, {"kind", kind}, {"start", start}, {"duration", duration}};
  c.update(extra);
  return c;
}

// Fixture for all the tests here: one in-process app with the project and metrics routers mounted,
// plus helpers that write and read the project row behind the routes' back. Tests can thus set up
// states the API would not produce, and can check what was really stored instead of trusting the
// answer.
class TimelineRoutes : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Clears both the registry rows and the base URL, so a test starts with no avatar engine
    // configured. Tests that need one call set_base_url with their own peer; the others get the
    // default voice timing.
    server::get_db().execute("DELETE FROM connection_registry");
    server::connections::clear_base_url("pellowin");
    app_.include_router(api::projects_router(queue_), "/api");
    app_.include_router(api::timing_metrics_router(), "/api");
  }
  void TearDown() override {
    // The hook is set through a free function, so it outlives the test that set it, and its lambda
    // captures that test's locals by reference. Left in place, the next fit would call it with
    // dangling references.
    tl_store::testing::set_after_fit_read_hook(nullptr);
    // Covers a test that ended before its own drop. A trigger left behind would refuse every
    // revision insert in later tests; IF EXISTS makes this harmless when there is none.
    server::_get_conn().exec_script("DROP TRIGGER IF EXISTS refuse_revisions_all;");
  }

  ProjectTimelineAnswer call(const std::string& method, const std::string& target, const json& body = nullptr) const {
    return api_tests::call_app(app_, method, target, body);
  }

  // A project whose timeline columns hold these lists as given.
  static std::string project(const json& scenes, const json& effects = json::array(),
                             const json& audio = json::array()) {
    // The project is created through the server, so the row has its id and other columns, and then
    // its lists are overwritten with raw JSON. This skips validation, which lets a test store
    // items that would be refused or normalized on a normal save.
    server::models::CreateProjectRequest req;
    req.name = "Timeline";
    auto id = server::projects::create_project(req).meta.id;
    set_columns(id, scenes.dump(), effects.dump(), audio.dump());
    return id;
  }
  // Writes the three texts byte for byte and leaves updated_at alone. Tests rely on that when they
  // compare whole rows, and it also means an edit made here cannot be noticed from the timestamp.
  static void set_columns(const std::string& id, const std::string& scenes, const std::string& effects,
                          const std::string& audio) {
    server::_get_conn().execute(
        "UPDATE projects SET scenes = ?, effects_tracks = ?, audio_tracks = ? WHERE id = ?",
        {scenes, effects, audio, id});
  }
  // The order is fixed and tests index into it: 0 scenes, 1 effects, 2 audio, 3 updated_at. The
  // row and all four values are dereferenced unchecked, so the project must exist and none of the
  // columns may be null.
  static std::vector<std::string> columns(const std::string& id) {
    auto row = server::_get_conn().query_one(
        "SELECT scenes, effects_tracks, audio_tracks, updated_at FROM projects WHERE id = ?", {id});
    return {*row->text("scenes"), *row->text("effects_tracks"), *row->text("audio_tracks"),
            *row->text("updated_at")};
  }
  static int64_t revision_count() {
    return *server::_get_conn().query_one("SELECT COUNT(*) AS n FROM timeline_revisions")->integer("n");
  }
  // Gives a copy of the first match, or a null json when there is none, so callers can test for
  // absence with is_null(). Items without an id are passed over.
  static json by_id(const json& list, const std::string& id) {
    for (const auto& item : list)
      if (item.value("id", "") == id) return item;
    return nullptr;
  }
  // Reads clip_id with no default, unlike by_id, so each change in the list must carry that key.
  static json change_for(const json& changes, const std::string& id) {
    for (const auto& c : changes)
      if (c["clip_id"] == id) return c;
    return nullptr;
  }

  // Declared before app_ because the projects router is made from it: members are destroyed in
  // reverse order, so the app and its routes go first and the queue after them.
  server::queue_runtime::QueueRuntime queue_;
  tessarine_shared::HttpApp app_{"test", "0"};
};

// Runs one stored project through five calibration answers. Only a usable entry for the voice
// changes the numbers; a missing entry, a stall, a 500 and a dead peer must all give the same
// default estimate and still answer 200.
TEST_F(TimelineRoutes, NarrationFitTimesEveryVoiceThroughTheCalibration) {
  // Cuts the wait for the calibration to one second, which keeps the stalled case short.
  pc::testing::ScopedTimeLimit time_limit(1);
  auto peer = project_timeline_avatar_standin();
  server::connections::set_base_url("pellowin", peer.url());
  // The visual lasts 8 s and the voice is stored as 12 s. The voice has text and no measured
  // duration, so the fit replaces the 12 with an estimate from the text.
  auto id = project(json::array({project_timeline_screen("s", 0, 8)}),
                    json::array({project_timeline_clip("s-voiceover", "voiceover", 0, 12,
                                      {{"text", kProjectTimelineHundredChars}, {"voice", "Narrator (warm)"}})}));
  // At 0.1 s per character the 100 counted characters take 10.0 s. The id "narrator" has to be
  // matched to the clip's voice "Narrator (warm)", so this lookup ignores case and accepts a
  // prefix.
  json narrator = json::array({{{"voice_id", "narrator"}, {"checkpoint", "n"}, {"words_per_second", 2.0},
                                {"sample_count", 3}, {"updated_at", "2026-01-01T00:00:00+00:00"},
                                {"seconds_per_char", 0.1}, {"char_sample_count", 3}}});
  struct Case {
    const char* what;
    json calibration_answer;  // nullptr: the stand-in is stopped
    double speech, visual, hold;
  };
  // The visual is expected to be 1.075 times the speech, and the hold is what exceeds its own 8 s.
  // Default: 9.12 × 1.075 = 9.804, hold 1.804. Calibrated: 10.0 × 1.075 = 10.75, hold 2.75.
  const std::vector<Case> cases = {
      {"no entry for the voice", {{"pass", true}}, 9.12, 9.804, 1.804},
      {"prefix entry", {{"json", narrator}}, 10.0, 10.75, 2.75},
      {"stalled engine", {{"stall", true}}, 9.12, 9.804, 1.804},
      {"error answer", {{"status", 500}, {"body", "boom"}}, 9.12, 9.804, 1.804},
      {"stopped engine", nullptr, 9.12, 9.804, 1.804},
  };
  for (const auto& c : cases) {
    // Stopping the peer lasts for the rest of the test, so the null case has to stay last in the
    // table.
    if (c.calibration_answer.is_null())
      peer.stop();
    else
      peer.script("/tts/calibration", c.calibration_answer);
    auto got = call("GET", "/api/projects/" + id + "/timing/narration-fit/preview");
    ASSERT_EQ(got.status, 200) << c.what;
    EXPECT_EQ(got.body["total_changes"], 2) << c.what;
    auto visual = change_for(got.body["changes"], "s");
    auto voice = change_for(got.body["changes"], "s-voiceover");
    EXPECT_EQ(visual["proposed_start"], 0.0) << c.what;
    EXPECT_DOUBLE_EQ(visual["proposed_duration"].get<double>(), c.visual) << c.what;
    EXPECT_DOUBLE_EQ(visual["tail_hold_seconds"].get<double>(), c.hold) << c.what;
    EXPECT_DOUBLE_EQ(voice["proposed_duration"].get<double>(), c.speech) << c.what;
    // An exact comparison is fine here because both sides are the same literal. The texts show
    // rounded values: 100 / 9.12 = 10.96 is printed as 11.0, 9.12 as 9.1 and 1.804 as 1.8.
    if (c.speech == 9.12) {
      EXPECT_EQ(visual["reason"], "visual grows 1.8s to cover its voiceover; last frame held 1.8s") << c.what;
      EXPECT_EQ(voice["reason"], "100 characters at 11.0 chars/sec = 9.1s of speech") << c.what;
    }
    for (const char* key : {"violations", "coverage_gaps", "coverage_changes"})
      EXPECT_TRUE(got.body[key].is_array()) << c.what << key;
  }
  // An applied fit marks what it changed with the duration source "estimated", so finding that
  // word in the stored effects would show that a preview had written them.
  EXPECT_EQ(columns(id)[1].find("estimated"), std::string::npos);  // the preview writes nothing
  EXPECT_EQ(revision_count(), 0);
  EXPECT_EQ(call("GET", "/api/projects/nope/timing/narration-fit/preview").body["detail"], "Project not found");
}

// Each call puts its question to the engine again, with no caching between calls, and an empty or
// absent voice gives the default timing. The same voice that gets 0.068 from an answering engine
// falls back to the default once it stalls, so that number came from the answer.
TEST_F(TimelineRoutes, CalibratedTimingAsksAfreshAndFailsOpenWithinSeconds) {
  auto peer = project_timeline_avatar_standin();
  server::connections::set_base_url("pellowin", peer.url());
  peer.script("/tts/calibration", {{"pass", true}});
  EXPECT_DOUBLE_EQ(api::calibrated_timing("espeak-en").seconds_per_char, 0.068);
  EXPECT_EQ(api::calibrated_timing(std::string("")), server::timing::VoiceTiming{});
  EXPECT_EQ(api::calibrated_timing(std::nullopt), server::timing::VoiceTiming{});
  EXPECT_EQ(peer.requests().size(), 3u);  // asked every time, even for no voice

  // No ScopedTimeLimit is set in this test, so the bound of 8 s is checked against the normal
  // limit and not a shortened one.
  peer.script("/tts/calibration", {{"stall", true}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api::calibrated_timing("espeak-en"), server::timing::VoiceTiming{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// Every voice clip's timing asks the avatar engine, several times over; one
// that never answers holds the fit for one deadline, not one per question.
TEST_F(TimelineRoutes, AHungAvatarEngineHoldsTheFitForOneDeadline) {
  pc::testing::ScopedTimeLimit time_limit(2);
  auto peer = project_timeline_avatar_standin();
  server::connections::set_base_url("pellowin", peer.url());
  peer.script("/tts/calibration", {{"stall", true}});
  json scenes = json::array(), voices = json::array();
  // Four 10 s visuals end to end, each with a 12 s voice starting with it. Having several voices
  // is the point: if each one waited for the engine by itself, the time would be at least four
  // deadlines.
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    scenes.push_back(project_timeline_screen("s" + n, 10.0 * i, 10));
    voices.push_back(project_timeline_clip("v" + n, "voiceover", 10.0 * i, 12, {{"text", kProjectTimelineHundredChars}, {"voice", "narrator"}}));
  }
  auto id = project(scenes, voices);
  // Both routes run on the same project while the engine stalls, so each has to give up on its own
  // and still answer 200 with default timing.
  for (const auto& [method, target] : {std::pair{"GET", "/timing/narration-fit/preview"},
                                       std::pair{"POST", "/timing/narration-fit/apply"}}) {
    SCOPED_TRACE(target);
    auto start = std::chrono::steady_clock::now();
    auto got = call(method, "/api/projects/" + id + target);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got.status, 200) << got.body.dump();
    // The deadline is 2 s, so 3.5 s leaves room for slow machines while staying under the 4 s that
    // two waits in a row would take.
    EXPECT_LT(took, 3.5) << "one deadline of 2 s";
  }
  // Four voices and two routes give only two requests, so one unanswered question is enough for
  // all the voices of a fit.
  EXPECT_EQ(peer.requests().size(), 2u) << "one question per route";
}

// Two screen visuals (0-10, 14-26) under a measured voice of 20 s: the fit
// closes the lane up; a coverage fix would hold the first visual over the hole.
TEST_F(TimelineRoutes, ApplySelectsFitChangesAndOnlyTheNamedCoverageFixes) {
  json scenes = json::array({project_timeline_screen("x", 0, 10), project_timeline_screen("y", 14, 12)});
  // With the duration source "actual" the 20 s are taken as measured and are not estimated from
  // the text, so the voice itself is not among the changes.
  json effects = json::array({project_timeline_clip("v", "voiceover", 0, 20, {{"duration_source", "actual"}, {"text", "Hi."}})});
  struct Case {
    const char* what;
    json body;  // nullptr: no body
    std::vector<std::string> changed;  // empty: a null revision
  };
  // Takes the full list of changes from a preview of a separate project with the same lists. The
  // order counts too, since it is later compared element by element with changed_clip_ids.
  auto preview_ids = [&] {
    auto id = project(scenes, effects);
    std::vector<std::string> ids;
    auto preview = tl_store::preview_narration_fit(id);
    for (const auto& c : preview["changes"]) ids.push_back(c["clip_id"]);
    return ids;
  }();
  ASSERT_EQ(preview_ids, (std::vector<std::string>{"x", "y"}));
  // An absent or null change_ids selects every change, while an empty list selects none. Coverage
  // works the other way: it is applied only for ids that are named. In the last case y moves back
  // to 10, where x ends, so no hole is left and x stays out of the revision.
  const std::vector<Case> cases = {
      {"no body", nullptr, preview_ids},
      {"empty coverage ids", {{"coverage_ids", json::array()}}, preview_ids},
      {"null lists", {{"change_ids", nullptr}, {"coverage_ids", nullptr}}, preview_ids},
      {"no change selected", {{"change_ids", json::array()}}, {}},
      {"only the coverage fix of x", {{"change_ids", json::array()}, {"coverage_ids", {"x"}}}, {"x"}},
      {"coverage of a clip whose gap the fit closes", {{"change_ids", {"y"}}, {"coverage_ids", {"x"}}}, {"y"}},
  };
  for (const auto& c : cases) {
    // A fresh project for each case, because an applied fit would leave the next case less to
    // change.
    auto id = project(scenes, effects);
    auto before = columns(id);
    auto got = call("POST", "/api/projects/" + id + "/timing/narration-fit/apply", c.body);
    ASSERT_EQ(got.status, 200) << c.what << got.body.dump();
    EXPECT_EQ(got.body["project"]["meta"]["id"], id) << c.what;
    // Nothing selected must mean nothing written: the comparison includes updated_at, so even a
    // write of identical lists with a new time would fail here.
    if (c.changed.empty()) {
      EXPECT_TRUE(got.body["revision"].is_null()) << c.what;
      EXPECT_EQ(columns(id), before) << c.what;
      continue;
    }
    const auto& rev = got.body["revision"];
    EXPECT_EQ(rev["kind"], "narration_fit") << c.what;
    EXPECT_EQ(rev["changed_clip_ids"].get<std::vector<std::string>>(), c.changed) << c.what;
    EXPECT_EQ(rev["before"]["scenes"], scenes) << c.what;
    EXPECT_EQ(rev["after"]["audio_tracks"], rev["before"]["audio_tracks"]) << c.what;
    // The stored row and the revision's "after" must be the same lists, otherwise a later redo
    // would bring back something other than what the apply wrote.
    auto after = columns(id);
    EXPECT_EQ(json::parse(after[0]), rev["after"]["scenes"]) << c.what;
    EXPECT_EQ(after[3], rev["created_at"]) << c.what;  // one time for both
    // The hole runs from 10 to 14, so x is stretched from its start at 0 to y's start at 14. Its
    // duration becomes 14 and the 4 s beyond its own 10 are a held last frame.
    if (c.changed == std::vector<std::string>{"x"}) {
      auto x = by_id(rev["after"]["scenes"], "x");
      EXPECT_EQ(x["duration"], 14.0) << c.what;
      EXPECT_EQ(x["tail_hold_seconds"], 4.0) << c.what;
      EXPECT_EQ(x["duration_source"], "estimated") << c.what;
    }
  }
  // A second apply of everything finds nothing left to do.
  auto id = project(scenes, effects);
  // The first apply has to produce a revision; without this check, the null from the second would
  // prove nothing.
  ASSERT_FALSE(call("POST", "/api/projects/" + id + "/timing/narration-fit/apply").body["revision"].is_null());
  EXPECT_TRUE(call("POST", "/api/projects/" + id + "/timing/narration-fit/apply").body["revision"].is_null());

  // change_ids is a plain string here and not a list, which is refused as a validation error and
  // not read as one id.
  EXPECT_EQ(call("POST", "/api/projects/" + id + "/timing/narration-fit/apply", {{"change_ids", "x"}}).status, 422);
  EXPECT_EQ(call("POST", "/api/projects/nope/timing/narration-fit/apply").body["detail"], "Project not found");
}

// When a fit moves a clip that has a timeline anchor, start and anchor offset must move together,
// because a save computes the start from the anchor. A scene that had no anchor must not be given
// one.
TEST_F(TimelineRoutes, AMovedEffectClipStaysThereAfterASaveAndAHoldOfZeroIsDropped) {
  // No voice: the lane is closed up, so the card at 12 moves to 8; it held
  // a frame before and does not grow now.
  auto id = project(json::array({project_timeline_screen("s", 0, 8)}),
                    json::array({project_timeline_clip("card", "hyperframes", 12, 4,
                                      {{"anchor", {{"kind", "timeline"}, {"offset", 12}}},
                                       {"tail_hold_seconds", 1.0}})}));
  auto got = call("POST", "/api/projects/" + id + "/timing/narration-fit/apply");
  ASSERT_EQ(got.status, 200);
  auto card = by_id(got.body["revision"]["after"]["effects_tracks"], "card");
  EXPECT_EQ(card["start"], 8.0);
  // The key is removed, not stored as 0, so the clip looks like one that never held a frame.
  EXPECT_FALSE(card.contains("tail_hold_seconds"));
  EXPECT_EQ(card["anchor"], json({{"kind", "timeline"}, {"offset", 8.0}}));
  EXPECT_FALSE(by_id(got.body["revision"]["after"]["scenes"], "s").contains("anchor"));

  // A later save re-derives every clip's start from its anchor.
  auto doc = base::dump(server::projects::load_project(id));
  // Had the fit changed only the start and left the offset at 12, this save would put the card
  // back at 12.
  auto req = base::validate<server::models::UpdateProjectRequest>(
      {{"scenes", doc["scenes"]}, {"effects_tracks", doc["effects_tracks"]}});
  auto saved = base::dump(server::projects::update_project(id, req));
  EXPECT_EQ(by_id(saved["effects_tracks"], "card")["start"], 8.0);
}

// Covers the gap between reading the lists and writing the fitted ones. If the row changed in
// between, the fit must start over from the new lists; writing its first result would silently
// delete the clip added meanwhile.
TEST_F(TimelineRoutes, ASaveBetweenTheFitsReadAndItsWriteIsKept) {
  auto id = project(json::array({project_timeline_screen("s", 0, 8)}),
                    json::array({project_timeline_clip("s-voiceover", "voiceover", 0, 10, {{"text", kProjectTimelineHundredChars}})}));
  int rounds = 0;
  tl_store::testing::set_after_fit_read_hook([&] {
    // Edits only in the first round. An edit in every round would make each new attempt stale
    // again.
    if (rounds++ > 0) return;
    auto cols = columns(id);
    json effects = json::parse(cols[1]);
    effects.push_back(project_timeline_clip("lt", "lower_third", 1, 2));
    // This leaves updated_at as it was, so the fit has to notice the change from something other
    // than the timestamp.
    set_columns(id, cols[0], effects.dump(), cols[2]);
  });
  auto got = call("POST", "/api/projects/" + id + "/timing/narration-fit/apply");
  ASSERT_EQ(got.status, 200);
  // Two rounds: the first read was overtaken by the edit, the second one was written.
  EXPECT_EQ(rounds, 2);
  const auto& rev = got.body["revision"];
  // The added clip must be in "before" as well, or an undo of this fit would remove it.
  EXPECT_FALSE(by_id(rev["before"]["effects_tracks"], "lt").is_null());
  EXPECT_FALSE(by_id(json::parse(columns(id)[1]), "lt").is_null());
  EXPECT_EQ(by_id(json::parse(columns(id)[0]), "s")["duration"], 9.804);
}

TEST_F(TimelineRoutes, RevisionsUndoRedoAndTheBaseline) {
  auto id = project(json::array({project_timeline_screen("s", 0, 8)}),
                    json::array({project_timeline_clip("s-voiceover", "voiceover", 0, 10, {{"text", kProjectTimelineHundredChars}})}));
  auto base_cols = columns(id);
  auto baseline = call("POST", "/api/projects/" + id + "/timeline/baseline").body["revision"];
  EXPECT_EQ(baseline["kind"], "baseline");
  // A baseline changes nothing, so both sides hold the same lists and it can be restored in either
  // direction with the same result.
  EXPECT_EQ(baseline["before"], baseline["after"]);
  EXPECT_EQ(columns(id), base_cols);  // updated_at untouched

  auto fit = call("POST", "/api/projects/" + id + "/timing/narration-fit/apply").body["revision"];
  auto fitted = columns(id);
  // Empties the row so that each restore below has to bring the lists back from the revision and
  // cannot pass on what was already there.
  set_columns(id, "[]", "[]", "[]");  // a further edit

  auto restore = [&](const std::string& rev, const std::string& direction) {
    return call("POST", "/api/projects/" + id + "/timeline/revisions/" + rev + "/restore",
                {{"direction", direction}});
  };
  auto got = restore(baseline["id"], "redo");
  ASSERT_EQ(got.status, 200);
  auto cols = columns(id);
  // Compares the stored texts, not parsed JSON, so even a different number format or key order
  // would fail. The fourth column is left out because a restore does set a new updated_at.
  EXPECT_EQ(std::vector<std::string>(cols.begin(), cols.begin() + 3),
            std::vector<std::string>(base_cols.begin(), base_cols.begin() + 3));  // verbatim
  EXPECT_NE(cols[3], base_cols[3]);
  EXPECT_EQ(got.body["meta"]["id"], id);
  // 10 is the voice's stored length before the fit shortened it to 9.12, so this shows the
  // baseline came back and not the fitted lists.
  EXPECT_EQ(got.body["effects_tracks"][0]["duration"], 10.0);

  // Redo writes the revision's "after" and undo its "before", whatever the row holds at that
  // moment, so they can be called in any order.
  restore(fit["id"], "redo");
  EXPECT_EQ(columns(id)[0], fitted[0]);
  restore(fit["id"], "undo");
  EXPECT_EQ(columns(id)[0], base_cols[0]);
  EXPECT_EQ(revision_count(), 2);  // a restore records nothing

  // An existing project that does not own the revision. It must get the same 404 as an unknown
  // project, so a revision cannot be restored into another project's row.
  auto other = project(json::array());
  struct Case {
    std::string target;
    std::string direction;
    int status;
    std::string detail;
  };
  // The direction is matched with case, so "Undo" is refused with 422 even though both the project
  // and the revision exist.
  for (const auto& c : std::vector<Case>{
           {"/api/projects/" + id + "/timeline/revisions/" + fit["id"].get<std::string>() + "/restore", "Undo", 422,
            "direction must be 'undo' or 'redo'"},
           {"/api/projects/" + other + "/timeline/revisions/" + fit["id"].get<std::string>() + "/restore", "undo",
            404, "Project or revision not found"},
           {"/api/projects/nope/timeline/revisions/x/restore", "redo", 404, "Project or revision not found"},
       }) {
    auto a = call("POST", c.target, {{"direction", c.direction}});
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body["detail"], c.detail) << c.target;
  }

  // Newest first; equal times: the later insert first.
  auto db = server::_get_conn();
  // Gives both revisions one time, so the order can only come from the tie rule: the fit was
  // inserted after the baseline and has to be listed first.
  db.execute("UPDATE timeline_revisions SET created_at = '2026-01-01T00:00:00+00:00'");
  auto listed = call("GET", "/api/projects/" + id + "/timeline/revisions").body;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], fit["id"]);
  EXPECT_EQ(listed[1]["id"], baseline["id"]);
  EXPECT_EQ(call("GET", "/api/projects/" + other + "/timeline/revisions").body, json::array());
  EXPECT_EQ(call("GET", "/api/projects/nope/timeline/revisions").status, 404);
}

// The route works out scene starts, crossfades, marker positions and gaps on each request. None of
// it may reach the row, which is checked by comparing all four columns before and after.
TEST_F(TimelineRoutes, TimelineIsComputedFromTheStoredProjectAndNeverWritten) {
  // Scene b has no start and asks for a 1.5 s fade although it lasts only 1 s, so its place has to
  // be derived and the fade cut down.
  json scenes = json::array({json{{"id", "a"}, {"type", "demo"}, {"start", 0}, {"duration", 5}},
                             {{"id", "b"}, {"type", "screen"}, {"duration", 1.0}, {"transition_in", "fade:1.5"}}});
  json effects = json::array(
      {project_timeline_clip("m", "composition", 0, 0.5,
            {{"z_index", 2}, {"anchor", {{"kind", "marker"}, {"scene_id", "a"}, {"marker", "click"}, {"offset", 0.5}}}}),
       project_timeline_clip("late", "composition", 7, 1, {{"z_index", 2}})});
  json audio = json::array({{{"id", "bed"}, {"start_at", 0}, {"end_at", 2}}});
  auto id = project(scenes, effects, audio);
  // Must come before the snapshot of the row, so that whatever this call stores is not taken for a
  // write by the route.
  server::projects::replace_capture_markers(id, "a", {{"click", 1.5}});  // recorded after the last save
  auto before = columns(id);

  auto got = call("GET", "/api/projects/" + id + "/timeline");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  const auto& t = got.body;
  // One crossfade, clamped to the incoming scene; b starts where it touches.
  ASSERT_EQ(t["boundaries"].size(), 1u);
  // The exact fade length is left open within limits; the start of b and the total are then
  // checked against the value found. The scenes add up to 6 s and overlap by the fade, so the
  // total is 6 minus the fade.
  double fade = t["boundaries"][0]["duration"];
  EXPECT_GT(fade, 0.4);
  EXPECT_LE(fade, 1.0);
  EXPECT_EQ(t["boundaries"][0]["transition"], "fade");
  EXPECT_NEAR(t["scene_starts"]["b"].get<double>(), 5.0 - fade, 1e-9);
  EXPECT_NEAR(t["duration"].get<double>(), 6.0 - fade, 1e-9);
  EXPECT_EQ(t["markers"], json({{"a", {{"click", 1.5}}}}));
  // Scene a starts at 0, its click is at 1.5 and the anchor adds 0.5, which gives 2.0. The stored
  // start was 0, so the marker recorded last is the one used.
  EXPECT_EQ(by_id(t["effects"], "m")["start"], 2.0);
  EXPECT_EQ(by_id(t["effects"], "m")["anchor"]["kind"], "marker");
  EXPECT_EQ(by_id(t["effects"], "late")["anchor"]["kind"], "timeline");  // derived in memory
  ASSERT_EQ(t["gaps"]["video"].size(), 1u);
  // Video stops where scene b ends, at 6 minus the fade, and resumes with the clip at 7.
  EXPECT_NEAR(t["gaps"]["video"][0][0].get<double>(), 6.0 - fade, 1e-9);
  EXPECT_EQ(t["gaps"]["video"][0][1], 7.0);
  // The bed ends at 2 and the late clip at 7 + 1 = 8. Gaps are thus counted up to the last clip,
  // beyond the duration reported for the scenes.
  EXPECT_EQ(t["gaps"]["audio"], json::parse("[[2.0, 8.0]]"));
  EXPECT_EQ(columns(id), before);

  // A chapter marker takes up no time, so a project with nothing else has length 0 and no
  // boundaries, and still gets a normal answer.
  auto empty = project(json::array({{{"id", "c"}, {"type", "chapter_marker"}}}));
  got = call("GET", "/api/projects/" + empty + "/timeline");
  EXPECT_EQ(got.body["duration"], 0.0);
  EXPECT_EQ(got.body["boundaries"], json::array());
  EXPECT_EQ(call("GET", "/api/projects/nope/timeline").status, 404);
}

TEST_F(TimelineRoutes, SelectedAlignmentAndFullReflowWriteOnlyRealMoves) {
  json scenes = json::array({project_timeline_screen("s1", 0, 5), project_timeline_screen("s2", 5, 5)});
  // One track that should move (s2 starts at 5, plus 1, gives 6), one whose anchor says 3 but is
  // locked, and one already where its anchor puts it.
  json audio = json::array({
      {{"id", "move"}, {"start_at", 0}, {"anchor_kind", "scene"}, {"anchor_id", "s2"}, {"anchor_offset", 1}},
      {{"id", "locked"}, {"start_at", 0}, {"locked", true}, {"anchor_kind", "timeline"}, {"anchor_offset", 3}},
      {{"id", "same"}, {"start_at", 2}, {"anchor_kind", "timeline"}, {"anchor_offset", 2}},
  });
  auto id = project(scenes, json::array(), audio);
  auto url = "/api/projects/" + id + "/timeline/audio-alignment/selected";
  struct Case {
    std::vector<std::string> ids;
    bool writes;
  };
  // The first case names only tracks that stay put, plus an unknown id, which is ignored and is no
  // error. It writes nothing, so the second case starts from the same row.
  for (const auto& c : std::vector<Case>{{{"locked", "same", "ghost"}, false}, {{"move", "locked"}, true}}) {
    auto got = call("POST", url, {{"track_ids", c.ids}});
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body["revision"].is_null(), !c.writes);
    if (c.writes) {
      EXPECT_EQ(got.body["revision"]["changed_track_ids"], json({"move"}));
      EXPECT_EQ(by_id(json::parse(columns(id)[2]), "move")["start_at"], 6.0);  // the scene's start + 1
    }
  }
  // With no ids the route answers before it looks for the project, so even an unknown one gets a
  // null revision. One id is enough to turn that into a 404.
  EXPECT_EQ(call("POST", "/api/projects/nope/timeline/audio-alignment/selected", {{"track_ids", json::array()}}).body,
            json({{"revision", nullptr}}));
  EXPECT_EQ(call("POST", "/api/projects/nope/timeline/audio-alignment/selected", {{"track_ids", {"a"}}}).status, 404);

  // The reflow lays a clip out from its anchor; a second one finds nothing.
  auto reflow = project(scenes, json::array({project_timeline_clip("c", "composition", 0, 1,
                                                   {{"z_index", 2},
                                                    {"anchor", {{"kind", "scene"}, {"scene_id", "s2"}, {"offset", 0}}}})}));
  // The clip's stored start is 0 and its anchor is s2 plus 0, so it lands at 5. The preview must
  // not store that, or the reflow after it would find nothing to do and answer a null revision.
  auto preview = call("GET", "/api/projects/" + reflow + "/timeline/full-linked-reflow-preview").body;
  EXPECT_EQ(by_id(preview["after"]["effects_tracks"], "c")["start"], 5.0);
  EXPECT_EQ(by_id(preview["before"]["effects_tracks"], "c")["start"], 0.0);
  auto first = call("POST", "/api/projects/" + reflow + "/timeline/full-linked-reflow").body["revision"];
  EXPECT_EQ(first["kind"], "full_linked_reflow");
  EXPECT_TRUE(call("POST", "/api/projects/" + reflow + "/timeline/full-linked-reflow").body["revision"].is_null());
  EXPECT_EQ(call("GET", "/api/projects/" + reflow + "/timeline/audio-alignment-preview").body, json::array());
}

// Items that fail validation stay in the row, as every other write keeps
// them, and the revision holds them, so an undo brings back the row as it was.
TEST_F(TimelineRoutes, TheFullReflowKeepsItemsThatFailValidation) {
  // Each of the three has text where a number belongs, so none can be read as a scene, clip or
  // track, yet each still has an id to be found by.
  json bad_scene = {{"id", "bad-scene"}, {"type", "screen"}, {"duration", "long"}};
  json bad_clip = {{"id", "bad-clip"}, {"kind", "composition"}, {"start", "soon"}, {"duration", 1}};
  json bad_track = {{"id", "bad-track"}, {"start_at", "later"}};
  // The bad scene sits between the two good ones. It takes up no time in the layout: s2 still
  // starts at 5, which is where the clip is expected later.
  auto id = project(json::array({project_timeline_screen("s1", 0, 5), bad_scene, project_timeline_screen("s2", 5, 5)}),
                    json::array({project_timeline_clip("c", "composition", 0, 1,
                                      {{"z_index", 2}, {"anchor", {{"kind", "scene"}, {"scene_id", "s2"}, {"offset", 0}}}}),
                                 bad_clip}),
                    json::array({bad_track}));
  const auto before = columns(id);
  auto got = call("POST", "/api/projects/" + id + "/timeline/full-linked-reflow");
  ASSERT_EQ(got.status, 200) << got.body.dump();
  const json& revision = got.body["revision"];
  // The move of clip c guarantees a revision here; the lookups after this line need a real object.
  ASSERT_TRUE(revision.is_object()) << got.body.dump();
  auto after = columns(id);
  json scenes = json::parse(after[0]), effects = json::parse(after[1]), audio = json::parse(after[2]);
  EXPECT_EQ(by_id(scenes, "bad-scene"), bad_scene);
  EXPECT_EQ(by_id(effects, "bad-clip"), bad_clip);
  EXPECT_EQ(by_id(audio, "bad-track"), bad_track);
  EXPECT_EQ(by_id(effects, "c")["start"], 5.0);
  EXPECT_EQ(by_id(revision["after"]["effects_tracks"], "bad-clip"), bad_clip);
  EXPECT_EQ(by_id(revision["before"]["scenes"], "bad-scene"), bad_scene);

  auto undo = call("POST", "/api/projects/" + id + "/timeline/revisions/" + revision["id"].get<std::string>() +
                               "/restore",
                   {{"direction", "undo"}});
  ASSERT_EQ(undo.status, 200);
  auto undone = columns(id);
  // Only the three lists are compared, since the undo sets a new updated_at.
  EXPECT_EQ(std::vector<std::string>(undone.begin(), undone.begin() + 3),
            std::vector<std::string>(before.begin(), before.begin() + 3));
}

// Groups are no part of a revision: a restore takes out of them what the
// restored lists no longer hold, so the document it answers can be saved.
TEST_F(TimelineRoutes, ARestoreDropsGroupMembersTheTimelineNoLongerHolds) {
  auto id = project(json::array({project_timeline_screen("s1", 0, 5), project_timeline_screen("s2", 5, 5)}));
  auto baseline = call("POST", "/api/projects/" + id + "/timeline/baseline").body["revision"];
  // Edited since: a scene, a clip and two groups over them.
  set_columns(id, json::array({project_timeline_screen("s1", 0, 5), project_timeline_screen("s2", 5, 5), project_timeline_screen("s3", 10, 5)}).dump(),
              json::array({project_timeline_clip("c", "composition", 1, 1, {{"z_index", 2}})}).dump(), "[]");
  // After going back to s1 and s2, g1 loses s3 and keeps two members, g2 loses both of its members
  // and disappears, and g3 is untouched.
  json groups = json::array({{{"id", "g1"}, {"member_ids", {"s1", "s2", "s3"}}},
                             {{"id", "g2"}, {"member_ids", {"s3", "c"}}},
                             {{"id", "g3"}, {"member_ids", {"s1", "s2"}}}});
  // The groups column is written directly, as set_columns covers only the three lists.
  server::_get_conn().execute("UPDATE projects SET groups = ? WHERE id = ?", {groups.dump(), id});

  auto got = call("POST", "/api/projects/" + id + "/timeline/revisions/" + baseline["id"].get<std::string>() +
                              "/restore",
                  {{"direction", "redo"}});
  ASSERT_EQ(got.status, 200) << got.body.dump();
  ASSERT_EQ(got.body["groups"].size(), 2u) << got.body["groups"];
  EXPECT_EQ(got.body["groups"][0]["id"], "g1");
  EXPECT_EQ(got.body["groups"][0]["member_ids"], json({"s1", "s2"}));
  EXPECT_EQ(got.body["groups"][1]["id"], "g3");
  EXPECT_EQ(got.body["groups"][1]["member_ids"], json({"s1", "s2"}));
  // Sends the restored document straight back through the normal save. A group still naming s3 or
  // c would point at something the lists no longer hold.
  auto saved = call("PUT", "/api/projects/" + id,
                    {{"scenes", got.body["scenes"]},
                     {"effects_tracks", got.body["effects_tracks"]},
                     {"audio_tracks", got.body["audio_tracks"]},
                     {"groups", got.body["groups"]}});
  EXPECT_EQ(saved.status, 200) << saved.body.dump();
}

// The project row and its revision must be written together or not at all. A row changed without a
// revision could not be undone, so a refused revision insert has to take the row's update back
// with it.
TEST_F(TimelineRoutes, AFailedWriteLeavesNeitherRowNorRevision) {
  auto id = project(json::array({project_timeline_screen("s", 0, 8)}),
                    json::array({project_timeline_clip("s-voiceover", "voiceover", 0, 10, {{"text", kProjectTimelineHundredChars}})}));
  auto before = columns(id);
  auto db = server::_get_conn();
  // Every revision insert fails, on every connection, until dropped.
  db.exec_script(
      "CREATE TRIGGER refuse_revisions_all BEFORE INSERT ON timeline_revisions "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  // These call the store directly and not the routes, so the exception itself can be observed.
  const std::vector<Case> cases = {
      {"narration fit", [&] { tl_store::apply_narration_fit(id); }},
      {"baseline", [&] { tl_store::save_timeline_baseline(id); }},
  };
  for (const auto& c : cases) {
    EXPECT_ANY_THROW(c.write()) << c.what;
    EXPECT_EQ(columns(id), before) << c.what;
  }
  db.exec_script("DROP TRIGGER refuse_revisions_all;");
  EXPECT_EQ(revision_count(), 0);
  // Once the trigger is gone the same fit succeeds, which shows that the failed attempts left no
  // open transaction or lock behind.
  EXPECT_EQ(call("POST", "/api/projects/" + id + "/timing/narration-fit/apply").status, 200);
}

TEST_F(TimelineRoutes, TimelinePrefsNeedNoProjectAndLeaveItAlone) {
  auto id = project(json::array());
  auto updated = columns(id)[3];
  auto got = call("GET", "/api/projects/nope/timeline-prefs");
  // An unknown project gets the default preferences and not a 404, unlike the timeline routes.
  EXPECT_EQ(got.body, json({{"zoom", 1.0}, {"snap_interval", 0.5}, {"show_guides", true}, {"guides", json::array()}}));
  got = call("PUT", "/api/projects/" + id + "/timeline-prefs",
             {{"zoom", 2.0}, {"snap_interval", nullptr}, {"show_guides", false}, {"guides", {1.5}}});
  EXPECT_EQ(got.status, 200);
  // A null snap_interval is a stored choice and must come back as null, not be replaced by the
  // default 0.5.
  EXPECT_TRUE(call("GET", "/api/projects/" + id + "/timeline-prefs").body["snap_interval"].is_null());
  EXPECT_EQ(columns(id)[3], updated);
}

TEST_F(TimelineRoutes, TimingMetricsMergeTheCalibrationByExactVoice) {
  auto db = server::get_db();
  // Empties the table because one request below has no project filter and would count rows left by
  // other tests.
  db.execute("DELETE FROM timing_residuals");
  db.execute(
      "INSERT OR IGNORE INTO projects (id, name, created_at, updated_at) VALUES ('pm', 'm', 't', 't')");
  server::record_residual("pm", "r1", "n1", "voiceover", "narrator", 10, 1.0, 4.0, 5.0);
  // A voice whose name merely starts with "narrator". The narration fit accepts a prefix when it
  // looks for a timing, but the metrics must not credit one voice with another's calibration.
  server::record_residual("pm", "r1", "n2", "voiceover", "narrator-02", 10, 1.0, 4.0, 3.0);

  auto peer = project_timeline_avatar_standin();
  server::connections::set_base_url("pellowin", peer.url());
  peer.script("/tts/calibration",
              {{"json", json::array({{{"voice_id", "narrator"}, {"checkpoint", "n"}, {"words_per_second", 2.5},
                                      {"sample_count", 7}, {"updated_at", "2026-01-01T00:00:00+00:00"}}})}});
  auto got = call("GET", "/api/timing-metrics?project_id=pm");
  ASSERT_EQ(got.status, 200);
  ASSERT_EQ(got.body["voices"].size(), 2u);
  EXPECT_EQ(got.body["voices"][0]["voice_id"], "narrator");
  EXPECT_EQ(got.body["voices"][0]["calibrated_words_per_second"], 2.5);
  EXPECT_EQ(got.body["voices"][0]["calibration_samples"], 7);
  EXPECT_TRUE(got.body["voices"][1]["calibrated_words_per_second"].is_null());  // a prefix is no match
  EXPECT_EQ(got.body["recent"].size(), 2u);
  EXPECT_EQ(got.body["calibration"].size(), 1u);

  // One that never answers holds the measurements back for seconds, not a minute.
  peer.script("/tts/calibration", {{"stall", true}});
  auto start = std::chrono::steady_clock::now();
  got = call("GET", "/api/timing-metrics?project_id=pm");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(got.body["calibration"], json::array());
  EXPECT_EQ(got.body["voices"].size(), 2u);

  peer.stop();
  // The limit cuts the recent list to one of the two rows. With the engine gone the calibration
  // fields are null, while the sample counts, which come from the store, remain.
  got = call("GET", "/api/timing-metrics?limit=1");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["recent"].size(), 1u);
  EXPECT_EQ(got.body["calibration"], json::array());
  EXPECT_TRUE(got.body["voices"][0]["calibration_samples"].is_null());
  EXPECT_EQ(got.body["voices"][0]["samples"], 1);

  got = call("GET", "/api/timing-metrics?limit=abc");
  EXPECT_EQ(got.status, 422);
  EXPECT_EQ(got.body["detail"][0]["loc"], json({"query", "limit"}));
}

// Each timing operation answers with the project as it stands after the change, and the change is
// stored as well.
TEST_F(TimelineRoutes, TimingOperationsAnswerTheProjectAfterThem) {
  auto id = project(json::array({project_timeline_screen("s", 0, 8)}),
                    json::array({project_timeline_clip("a", "voiceover", 0, 2, {{"text", "One."}}),
                                 project_timeline_clip("b", "voiceover", 5, 1, {{"text", "Two."}})}));
  auto speech = call("POST", "/api/projects/" + id + "/timing/align-speech");
  ASSERT_EQ(speech.status, 200) << speech.body.dump();
  // Voice a covers 0 to 2 and b started at 5, so b is pulled forward to 2, right where a ends,
  // while a keeps its start.
  EXPECT_EQ(by_id(speech.body["effects_tracks"], "b")["start"], 2.0);
  EXPECT_EQ(by_id(speech.body["effects_tracks"], "a")["start"], 0.0);
  EXPECT_EQ(server::projects::load_project(id).effects_tracks.at(1).start, 2.0);  // written

  for (const char* op : {"normalize", "align-speech", "align-scenes"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(call("POST", "/api/projects/" + id + "/timing/" + op).status, 200);
    auto missing = call("POST", std::string("/api/projects/no-such-project/timing/") + op);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["detail"], "Project not found");
  }
  // Without a project id the operation runs over the stored projects and answers a list. Other
  // projects may be in the store too, so the test only looks for its own among them.
  auto all = call("POST", "/api/projects/timing/normalize");
  ASSERT_EQ(all.status, 200) << all.body.dump();
  ASSERT_TRUE(all.body.is_array());
  EXPECT_TRUE(std::any_of(all.body.begin(), all.body.end(), [&](const json& p) { return p["meta"]["id"] == id; }));
}

}  // namespace
