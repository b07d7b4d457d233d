// The read-only cache views of a project: the editor's status map, the cache
// plan with its rebuilt keys and shadow report, the rollout gate, the garbage
// report and the commands that print them. The plan is judged against work
// folders made by a real render of the engine.
#include "marketing/cache_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "marketing/cache_gc.h"
#include "marketing/cache_rollout.h"
#include "marketing/cache_plan_keys.h"
#include "marketing/cache_status.h"
#include "marketing/effect_keys.h"
#include "marketing/project_loader.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "pellowin_core/settings.h"
#include "pipeline_store.h"
#include "render_cli.h"
#include "server/compositions_store.h"
#include "server/db.h"
#include "server/projects.h"
#include "server/store_errors.h"

namespace marketing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using pipeline_test::make_project;
using pipeline_test::write_column;
using pipeline_test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// The application data folder of this process and of the engines it starts
// (the music library lives in its "music" folder).
const fs::path& app_data() {
  // A function-local static, so the folder path is worked out on the first call and the same
  // object is handed out afterwards. Callers that drop the result still make sure data_root() has
  // run before they touch projects or settings.
  static const fs::path dir = pipeline_test::data_root() / "appdata";
  return dir;
}

// Three blank scenes of one second each, with no effects or audio tracks beside them. The shadow
// report of the fresh render therefore compares exactly three nodes. Tests that swap the scenes
// column for another list write this constant back afterwards.
const json kScenes = R"([
  {"type": "blank", "id": "intro", "duration": 1},
  {"type": "blank", "id": "pause", "duration": 1},
  {"type": "blank", "id": "cta", "duration": 1,
   "transition_in": "fade"}
])"_json;

// One project rendered once by the engine, with a music file from the
// library; tests that change it put it back.
struct Rendered {
  // The project id, its folder, the default "work" folder inside it and the outcome of the render.
  // The outcome is stored unchecked; the fixture's SetUp judges it, so a failed render is reported
  // in the tests that depend on it.
  std::string id;
  fs::path dir, work;
  pipeline_test::Outcome run;
};

// Renders on the first call and returns the same record later, so the tests of the CachePlan
// fixture share one project and one work folder. A test that leaves a changed claim, column or
// artifact behind changes what the following tests see.
const Rendered& rendered() {
  static const Rendered r = [] {
    Rendered out;
    // Writes a four second sine tone into the music library, longer than the three one-second
    // scenes it plays under. It has to exist before the render starts, because the project names
    // it as its music.
    domain::rendering::testing::must_run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=220:d=4",
                                  "-ar", "24000", (app_data() / "music" / "bed.wav").string()});
    // The music is given by its bare file name, which the render looks up in the library. Captions
    // are left out and mastering is off, which is why the tests expect caption_master and
    // post_master to be not applicable.
    out.id = make_project(
        {{"scenes", kScenes}, {"output_resolution", "1280x720"}, {"music", "bed.wav"}, {"mastering_target", "off"}});
    out.dir = server::projects::_project_dir(out.id);
    out.work = out.dir / "work";
    const fs::path assets = pipeline_test::data_root() / "assets";
    fs::create_directories(assets);
    // The engine runs as its own process, so it is told the data folder explicitly. Both sides
    // must resolve "bed.wav" to the same library file, or the plan would judge the assembly
    // against a different music path than the one that was mixed.
    out.run = pipeline_test::render(
        out.id, {"-o", (pipeline_test::data_root() / "runs" / "plan.mp4").string()}, assets,
        {{"QUORVANE_RENDER_MANAGED", "1"}, {"PELLOWIN_DATA_DIR", app_data().string()}});
    return out;
  }();
  return r;
}

// Searches the plan's nodes in order and returns a reference into the plan, so the plan must
// outlive the result. An id that is absent throws with its name, which tells a missing node apart
// from a node with an unexpected state.
const ordered_json& node(const ordered_json& plan, const std::string& id) {
  for (const auto& n : plan["nodes"])
    if (n["id"] == id) return n;
  throw std::out_of_range("no node " + id);
}

// Returns a copy of the text rather than a reference into the document, so passing a temporary
// plan is fine, as in state(build_cache_plan(...), "b").
std::string state(const ordered_json& plan, const std::string& id) { return node(plan, id)["state"]; }
std::string reason(const ordered_json& plan, const std::string& id) { return node(plan, id)["reason_code"]; }

// Puts a file back as it was when the scope ends.
class Restore {
 public:
  // Remembers the bytes of an existing file, or the fact that there was none. Create it before the
  // first write to the path, since whatever is on disk at this moment is what comes back.
  explicit Restore(fs::path path) : path_(std::move(path)), existed_(fs::exists(path_)) {
    if (existed_) bytes_ = *base::read_text(path_);
  }
  // Runs on an early exit from a failed ASSERT as well. A file that was absent at the start is
  // removed again, and removing one that was never created does no harm because fs::remove just
  // returns false.
  ~Restore() {
    if (existed_) write_file(path_, bytes_);
    else fs::remove(path_);
  }

 private:
  // Declared before existed_ on purpose: members are initialised in declaration order, and the
  // existence check reads path_ after the argument has been moved into it.
  fs::path path_;
  bool existed_;
  std::string bytes_;
};

// Fixture for the tests that work on the shared rendered project. Tests that need a project of
// their own use plain TEST with other suite names and so do not wait for this render.
class CachePlan : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so with a broken render the
  // tests stop here and show the engine's output instead of a row of misleading cache states.
  void SetUp() override {
    app_data();
    ASSERT_EQ(rendered().run.code, 0) << rendered().run.output;
  }
};

TEST_F(CachePlan, AFreshRenderIsReusedUpToTheAssembly) {
  const auto& r = rendered();
  // The render really mixed the library file the plan must find too.
  const json manifest = json::parse(*base::read_text(r.work / "manifest.json"));
  ASSERT_EQ(manifest["music"], (app_data() / "music" / "bed.wav").string());

  // Both modes must give the same answer on an untouched render: rebuilding the finishing keys may
  // not turn up differences that the check by presence does not have.
  for (bool exact : {false, true}) {
    const auto plan = build_cache_plan(r.id, std::nullopt, exact);
    SCOPED_TRACE(exact);
    EXPECT_EQ(plan["exact"], exact);
    EXPECT_EQ(plan["work_dir"], r.work.string());
    EXPECT_EQ(plan["input_fingerprint"].get<std::string>().size(), 64u);
    for (const char* id : {"intro", "pause", "cta", "assembly"}) EXPECT_EQ(state(plan, id), "cached") << id;
    const auto& intro = node(plan, "intro");
    // Node paths are relative to the project folder and start with the name of the work folder,
    // while work_dir above is the full path.
    EXPECT_EQ(intro["path"], "work/intro/segment.mp4");
    EXPECT_EQ(intro["family"], "generation");
    // For a cached node the whole file counts as reusable and no work is expected. A node that
    // does not apply also expects no work, so expected_work alone does not say that an artifact
    // exists.
    EXPECT_EQ(intro["reusable_bytes"], intro["size_bytes"]);
    EXPECT_EQ(intro["expected_work"], 0);
    // This build composites no effects: the composite was never written.
    EXPECT_EQ(state(plan, "effects"), "missing");
    // The preview file was written by the render, yet it cannot be reused while the composite it
    // depends on is missing. With captions and the post pass not applicable, the dependency named
    // is the effects node itself.
    EXPECT_EQ(state(plan, "final_preview"), "stale");
    EXPECT_EQ(reason(plan, "final_preview"), "dependency_changed");
    EXPECT_EQ(node(plan, "final_preview")["dependency"], "effects");
    for (const char* id : {"caption_master", "post_master", "transcript"}) {
      EXPECT_EQ(state(plan, id), "not_applicable") << id;
      EXPECT_EQ(node(plan, id)["expected_work"], 0) << id;
    }
    EXPECT_TRUE(plan["shadow"]["disagreements"].empty());
    // Matches the three scenes; the assembly and the finishing nodes are not part of this count.
    EXPECT_EQ(plan["shadow"]["compared_nodes"], 3);
    const auto& metrics = plan["metrics"];
    EXPECT_GT(metrics["bytes_reusable"].get<int64_t>(), 0);
    // Of the nodes that are not reusable here, final_preview is the one with a file on disk. The
    // missing composite adds nothing, so the total equals that single size.
    EXPECT_EQ(metrics["bytes_read_on_miss"], node(plan, "final_preview")["size_bytes"]);
    // Validation is a part of planning, so its time can equal the total but not exceed it.
    EXPECT_GE(metrics["planning_ms"].get<int64_t>(), metrics["validation_ms"].get<int64_t>());
  }
}

// A composite published under its rebuilt key lets the finishing chain be
// judged: by presence by default, against rebuilt keys in exact mode.
TEST_F(CachePlan, ExactModeJudgesFinishingClaimsAgainstRebuiltKeys) {
  const auto& r = rendered();
  const auto script = load_project_script(r.id);
  // The keys form a chain: the assembly key is rebuilt first because it is an input of the effects
  // key below. Both calls return an optional, and each is asserted before it is dereferenced.
  const auto assembly_key = _expected_assembly_key(&script, r.dir, r.work, std::nullopt);
  ASSERT_TRUE(assembly_key);
  const auto effects_key = _expected_effects_key(&script, r.dir, r.work, std::nullopt, assembly_key);
  ASSERT_TRUE(effects_key);
  // The guards are taken before the first change, so the shared work folder gets its own files
  // back even when an assertion below ends the test. The composite did not exist, so its guard
  // deletes the copy.
  Restore keep_master(r.work / "effects.master.mkv"), keep_claim(r.work / ".effects_comp_cache_key"),
      keep_preview(r.work / ".final_preview_cache_key");
  // The assembled master stands in for a composite. That is enough for the effects node, which is
  // judged by its file and its claim and not by what the picture shows.
  fs::copy_file(r.work / "assembled.master.mkv", r.work / "effects.master.mkv", fs::copy_options::overwrite_existing);
  write_file(r.work / ".effects_comp_cache_key", *effects_key);
  const auto exact_keys = _exact_finalization_keys(&script, r.dir, "work");
  ASSERT_EQ(exact_keys.size(), 1u);  // no captions, no post pass, no narration
  // A claim that cannot match any rebuilt key. It separates the two modes: the default plan still
  // answers cached because a claim is present, while the exact plan compares the text and answers
  // invalid.
  write_file(r.work / ".final_preview_cache_key", "written-for-older-inputs");

  auto plan = build_cache_plan(r.id);
  EXPECT_EQ(state(plan, "effects"), "cached");
  EXPECT_EQ(state(plan, "final_preview"), "cached");
  plan = build_cache_plan(r.id, std::nullopt, true);
  EXPECT_EQ(state(plan, "final_preview"), "invalid");
  EXPECT_EQ(reason(plan, "final_preview"), "claim_invalid");
  // With the rebuilt key in the claim the exact plan accepts the same preview file. Only the claim
  // changed between the two exact plans, so the verdict follows from the claim alone.
  write_file(r.work / ".final_preview_cache_key", exact_keys.at("final_preview"));
  EXPECT_EQ(state(build_cache_plan(r.id, std::nullopt, true), "final_preview"), "cached");
}

// A render with captions on leaves every finishing pass under a claim the
// next plan accepts: by presence and against the keys it rebuilds.
TEST(CachePlanFinishing, ACaptionedRenderLeavesCaptionsAndPreviewCached) {
  app_data();
  const fs::path assets = pipeline_test::data_root() / "assets";
  fs::create_directories(assets);
  // The project's own resolution, and a profile's over another one.
  for (const std::optional<std::string>& profile : {std::optional<std::string>(), std::optional<std::string>("feed_1x1")}) {
    SCOPED_TRACE(profile.value_or("no profile"));
    // A new project for each round, so the artifacts of the first render cannot make the second
    // one look cached.
    const auto id = make_project({{"scenes", kScenes},
                                  {"output_resolution", "1280x720"},
                                  {"captions", true},
                                  {"mastering_target", "off"}});
    // The lower third runs from 0.5 to 1.5 seconds, inside the three scenes, and gives the plan a
    // node "lt" of its own next to the composite that contains it.
    write_column(id, "effects_tracks",
                 R"([{"id": "lt", "kind": "lower_third", "start": 0.5, "duration": 1.0,
                      "lower_third_title": "Ada Lovelace"}])"_json);
    std::vector<std::string> args{"-o", (pipeline_test::data_root() / "runs" / (id + ".mp4")).string()};
    if (profile) args.insert(args.end(), {"--profile", *profile});
    const auto run = pipeline_test::render(id, args, assets,
                                           {{"QUORVANE_RENDER_MANAGED", "1"}, {"PELLOWIN_DATA_DIR", app_data().string()}});
    ASSERT_EQ(run.code, 0) << run.output;
    // Proves that the caption pass really ran. Without this check a render that skipped captions
    // would only show up later as a puzzling cache state.
    ASSERT_THAT(run.output, HasSubstr("  captions burning word-pop subtitles…\n"));
    ASSERT_THAT(run.output, Not(HasSubstr("captions skipped")));
    for (bool exact : {false, true}) {
      SCOPED_TRACE(exact);
      // The plan must be asked for the same profile as the render, because the profile decides
      // both the work folder and the resolution that goes into the keys.
      const auto plan = build_cache_plan(id, profile, exact);
      for (const char* node_id :
           {"intro", "pause", "cta", "lt", "assembly", "effects", "caption_master", "final_preview"})
        EXPECT_EQ(state(plan, node_id), "cached") << node_id << "\n" << node(plan, node_id).dump();
      // With captions on, the preview is made from the captioned master. The same node depends on
      // "effects" when captions are off.
      EXPECT_EQ(node(plan, "final_preview")["dependency"], "caption_master");
    }
  }
}

TEST_F(CachePlan, TheAssemblyClaimIsJudgedAgainstTheRebuiltKey) {
  const auto& r = rendered();
  const fs::path claim = r.work / ".assembly_cache_key";
  // One way to damage the claim and the verdict expected for the assembly node; the media files
  // themselves stay untouched in every case.
  struct Case {
    const char* what;
    std::optional<std::string> claim;  // nullopt: no claim file
    const char* state;
    const char* reason;
  };
  // An emptied, foreign or unreadable claim is "invalid", since a file is there but proves
  // nothing. Only a claim that is absent altogether counts as "missing". The bytes that are not
  // UTF-8 also check that reading a claim ends in a verdict and not in an exception.
  const Case cases[] = {
      {"emptied", "  \n", "invalid", "claim_invalid"},
      {"changed", std::string(64, 'a'), "invalid", "claim_invalid"},
      {"missing", std::nullopt, "missing", "artifact_missing"},
      {"not UTF-8", "\xff\xfe", "invalid", "claim_invalid"},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop, so each case starts from the genuine claim and not from the
    // damage done by the case before.
    Restore keep(claim);
    if (c.claim) write_file(claim, *c.claim);
    else fs::remove(claim);
    const auto plan = build_cache_plan(r.id);
    EXPECT_EQ(state(plan, "assembly"), c.state) << c.what;
    EXPECT_EQ(reason(plan, "assembly"), c.reason) << c.what;
    // Whether the assembly is invalid or missing, the node after it reports the same reason: its
    // dependency changed.
    EXPECT_EQ(reason(plan, "effects"), "dependency_changed") << c.what;
  }

  // A music name that is no bare file name is refused by the render: the
  // plan does not promise the assembly it will never make.
  for (const char* music : {"library/bed.wav", "../../etc/passwd"}) {
    // The stored name is changed, planned against and put back before the checks, so a failed
    // expectation leaves the shared project as it was.
    server::projects::update_project(r.id, base::validate<server::models::UpdateProjectRequest>(
                                               json{{"music", music}}));
    const auto plan = build_cache_plan(r.id);
    server::projects::update_project(r.id, base::validate<server::models::UpdateProjectRequest>(
                                               json{{"music", "bed.wav"}}));
    // Blocked is not passed on as blocked. The assembly carries the obstacle, and the effects node
    // that depends on it is merely stale.
    EXPECT_EQ(state(plan, "assembly"), "blocked") << music;
    EXPECT_EQ(reason(plan, "assembly"), "dependency_blocked") << music;
    EXPECT_EQ(state(plan, "effects"), "stale") << music;
  }
}

TEST_F(CachePlan, SceneChangesMakeTheAssemblyStale) {
  const auto& r = rendered();
  {
    // A 0-byte segment under a claim that still matches.
    const fs::path segment = r.work / "intro" / "segment.mp4";
    // The real segment is copied aside and later renamed back over the empty one. The claim next
    // to it is never touched, so the empty file is the only thing the plan can object to.
    const fs::path aside = r.work / "intro-segment.keep";
    fs::copy_file(segment, aside, fs::copy_options::overwrite_existing);
    write_file(segment, "");
    const auto plan = build_cache_plan(r.id);
    fs::rename(aside, segment);
    EXPECT_EQ(state(plan, "intro"), "stale");
    EXPECT_EQ(state(plan, "assembly"), "stale");
    EXPECT_EQ(reason(plan, "assembly"), "dependency_changed");
    EXPECT_TRUE(plan["shadow"]["disagreements"].empty());
  }
  {
    // A scene never rendered is stale (input changed), never "missing", and
    // both views agree on it.
    json scenes = kScenes;
    // The id "extra" has no folder in the work folder, so this scene has neither a segment nor a
    // claim.
    scenes.push_back(json{{"type", "title_card"}, {"id", "extra"}, {"product", "Q"}, {"tagline", "New"},
                          {"duration", 1.0}});
    write_column(r.id, "scenes", scenes);
    const auto plan = build_cache_plan(r.id);
    // The original scenes go back before the checks, because the blocks of this test and the other
    // tests of the fixture plan the same project.
    write_column(r.id, "scenes", kScenes);
    EXPECT_EQ(state(plan, "extra"), "stale");
    EXPECT_EQ(reason(plan, "extra"), "input_changed");
    EXPECT_EQ(state(plan, "assembly"), "stale");
    EXPECT_TRUE(plan["shadow"]["disagreements"].empty());
  }
  {
    // A track playing a plain file has no status entry: "missing", and the
    // assembly counts it as not cached.
    write_column(r.id, "audio_tracks",
                 json::array({{{"id", "bed"}, {"source", (app_data() / "music" / "bed.wav").string()}}}));
    const auto plan = build_cache_plan(r.id);
    write_column(r.id, "audio_tracks", json::array());
    EXPECT_EQ(state(plan, "bed"), "missing");
    EXPECT_EQ(reason(plan, "bed"), "artifact_missing");
    EXPECT_EQ(state(plan, "assembly"), "stale");
  }
}

TEST_F(CachePlan, EffectsAreJudgedByTheCompositorsOwnGate) {
  const auto& r = rendered();
  // A lower third that the status map sees present: the compositor cannot
  // prove it current in this build, so the plan rebuilds it.
  write_file(r.work / "effect_lt.cache_key", "some-key");
  write_file(r.work / "effect_lt_raw.mov", "overlay-bytes");
  write_column(r.id, "effects_tracks", R"([
    {"id": "lt", "kind": "lower_third", "start": 0, "duration": 2, "lower_third_title": "Ada"},
    {"id": "hf", "kind": "hyperframes", "composition": "intro-comp", "start": 0, "duration": 2}
  ])"_json);
  const auto plan = build_cache_plan(r.id);
  // Cleaning up comes straight after planning, ahead of the checks. The ASSERT further down can
  // end the test early, and these columns and files belong to the shared project.
  write_column(r.id, "effects_tracks", json::array());
  fs::remove(r.work / "effect_lt.cache_key");
  fs::remove(r.work / "effect_lt_raw.mov");

  const auto& lt = node(plan, "lt");
  EXPECT_EQ(lt["kind"], "lower_third_effect");
  EXPECT_EQ(lt["state"], "stale");
  EXPECT_EQ(lt["path"], "work/effect_lt_raw.mov");
  const auto& hf = node(plan, "hf");
  EXPECT_EQ(hf["state"], "blocked");
  EXPECT_EQ(hf["reason_code"], "dependency_blocked");
  // A HyperFrames clip is found under the project's hyperframes folder by its composition name,
  // not in the work folder by its effect id as the lower third is.
  EXPECT_EQ(hf["path"], "hyperframes/intro-comp.mp4");
  EXPECT_EQ(hf["external_path"], nullptr);
  EXPECT_EQ(state(plan, "effects"), "stale");

  // The status map never sees a HyperFrames clip as cached; the plan blocks
  // it instead. Both disagreements rebuild.
  const auto& disagreements = plan["shadow"]["disagreements"];
  // Has to be fatal, because the entries are read by index below. Both come in the order of the
  // effects column: "lt" first, then "hf".
  ASSERT_EQ(disagreements.size(), 2u) << plan["shadow"].dump();
  // An ordered_json object compares its keys in order too, so this fixes the layout of the entry
  // as well as its values. The reason code is taken from the node, which requires the shadow
  // report and the plan to give the same one.
  EXPECT_EQ(disagreements[0], (ordered_json{{"id", "lt"}, {"legacy_state", "cached"}, {"v2_state", "stale"},
                                            {"v2_reason_code", lt["reason_code"]}, {"family", "assembly_effects"},
                                            {"resolution", "rebuild_v2"}, {"authority", "v2"},
                                            {"safe_for_execution", true}}));
  EXPECT_EQ(disagreements[1]["id"], "hf");
  EXPECT_EQ(disagreements[1]["legacy_state"], "stale");
  EXPECT_EQ(disagreements[1]["resolution"], "rebuild_v2");
}

// A project without scenes still gets its six fixed nodes, in pipeline order from assembly to
// transcript; scene, track and effect nodes come on top of them.
TEST(CachePlanShape, EmptyAndProfiledProjects) {
  app_data();
  const auto empty = make_project();
  const auto plan = build_cache_plan(empty);
  std::vector<std::string> ids, states;
  for (const auto& n : plan["nodes"]) {
    ids.push_back(n["id"]);
    states.push_back(n["state"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"assembly", "effects", "caption_master", "post_master", "final_preview",
                                           "transcript"}));
  // The effects node is "stale" here but "missing" after a fresh render, although neither has a
  // composite on disk. The dependency is judged first: with the assembly cached the absent file
  // decides, with the assembly missing the dependency does.
  EXPECT_EQ(states, (std::vector<std::string>{"missing", "stale", "not_applicable", "not_applicable", "stale",
                                              "not_applicable"}));
  EXPECT_EQ(reason(plan, "caption_master"), "disabled");
  std::vector<std::string> keys;
  // Iterating an ordered_json keeps insertion order, so this pins the order of the top-level keys
  // and not just their presence.
  for (const auto& [k, v] : plan.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "project_id", "profile", "exact", "work_dir",
                                            "input_fingerprint", "metrics", "shadow", "nodes"}));

  // Talking-head segments stay in the shared folder under every profile.
  const auto talking = make_project(
      {{"scenes", R"([{"type": "talking_head", "id": "th", "text": "Hello"},
                      {"type": "title_card", "id": "t", "product": "Q", "tagline": "x"}])"_json}});
  // Planned without any render, since the paths do not depend on files being there. The profile
  // adds its name to the work folder, giving "work-reels_9x16", while the talking-head node keeps
  // "work".
  const auto reels = build_cache_plan(talking, "reels_9x16");
  EXPECT_EQ(node(reels, "th")["kind"], "talking_head");
  EXPECT_EQ(node(reels, "th")["path"], "work/th/segment.mp4");
  EXPECT_EQ(node(reels, "t")["path"], "work-reels_9x16/t/segment.mp4");
  EXPECT_EQ(node(reels, "assembly")["path"], "work-reels_9x16/assembled.master.mkv");
  EXPECT_EQ(reels["profile"], "reels_9x16");

  EXPECT_THROW(build_cache_plan("no-such-project"), server::NotFoundError);
}

// A render profile renders at its own resolution into its own work folder:
// the status map and the plan judge its scenes at that resolution.
TEST(CachePlanShape, AProfilesScenesAreJudgedAtItsResolution) {
  app_data();
  const auto id = make_project({{"scenes", R"([{"type": "blank", "id": "b", "duration": 1}])"_json},
                                {"output_resolution", "1280x720"}});
  const fs::path dir = server::projects::_project_dir(id);
  const fs::path work = dir / "work-reels_9x16";
  const auto script = load_project_script(id);
  write_file(work / "b" / "segment.mp4", "video");
  // The claim is the blank scene's real key, built for the profile's 1080x1920 and not for the
  // project's own 1280x720.
  write_file(work / "b" / ".cache_key", _blank_scene_cache_key(std::get<BlankScene>(script.scenes[0]), "1080x1920"));
  // The same folder is judged twice. Given 1080x1920 the rebuilt key equals the claim; without a
  // resolution the project's own one goes into the key and the scene is stale.
  EXPECT_EQ(scene_cache_status("project:" + id, dir / "assets", work, "1080x1920"), (StatusMap{{"b", "cached"}}));
  EXPECT_EQ(scene_cache_status("project:" + id, dir / "assets", work), (StatusMap{{"b", "stale"}}));
  EXPECT_EQ(state(build_cache_plan(id, "reels_9x16"), "b"), "cached");
}

// ---- The status map and invalidation ----------------------------------------

TEST(CacheStatus, PresenceProvenanceAndInvalidation) {
  app_data();
  const auto id = make_project(
      {{"scenes", R"([{"type": "custom", "id": "cs", "composition": "gone"},
                      {"type": "title_card", "id": "t", "product": "Q", "tagline": "x"}])"_json},
       {"effects_tracks", R"([{"id": "pp", "kind": "talking_head_pip", "start": 0, "duration": 2}])"_json}});
  const fs::path work = server::projects::_project_dir(id) / "work";
  // A custom scene rendered before provenance was recorded, and a PIP card
  // rendered without a provenance row for this claim path.
  write_file(work / "cs" / "segment.mp4", "video");
  write_file(work / "cs" / ".cache_key", "k");
  write_file(work / "effect_pp_pip.mov", "card");
  write_file(work / "effect_pp_pip.cache_key", "k");
  // The title card gets an audio claim but no segment, so it is stale, and the claim is there for
  // the invalidation below to remove.
  write_file(work / "t" / ".audio_cache_key", "k");
  const auto status = scene_cache_status("project:" + id, work.parent_path() / "assets", work);
  // The order matters in this comparison: scenes come first, then effects, each in the order the
  // project lists them. The claim text "k" is no real key, so the two cached entries rest on
  // presence.
  EXPECT_EQ(status, (StatusMap{{"cs", "cached"}, {"t", "stale"}, {"pp", "cached"}}));

  // A project is named by text that starts with "project:"; a bare id is refused instead of being
  // taken for one.
  EXPECT_THROW(scene_cache_status("plain-id", work, work), base::ValueError);
  // Effect cards are outside the reach of scene invalidation. Naming one returns an empty list and
  // leaves its claim in place.
  EXPECT_TRUE(invalidate_scene_cache("project:" + id, "pp").empty());
  EXPECT_TRUE(fs::exists(work / "effect_pp_pip.cache_key"));
  // Invalidation drops the claim and keeps the segment. Without its claim the file no longer
  // counts as cached, though nothing rendered is deleted.
  EXPECT_EQ(invalidate_scene_cache("project:" + id, "cs"), std::vector<std::string>{"cs"});
  EXPECT_FALSE(fs::exists(work / "cs" / ".cache_key"));
  EXPECT_TRUE(fs::exists(work / "cs" / "segment.mp4"));
  // Without a scene id all scenes are handled. The list names "cs" again although its claim went
  // in the call before, so it says which scenes were covered and not which files were removed.
  EXPECT_EQ(invalidate_scene_cache("project:" + id), (std::vector<std::string>{"cs", "t"}));
  EXPECT_FALSE(fs::exists(work / "t" / ".audio_cache_key"));
}

// The three ways an effect card is judged: the composition's input diff, the
// PIP's recorded provenance (and its source scene), else presence; and the
// line a failing check prints.
TEST(CacheStatus, EffectDiffsAndFailureLines) {
  app_data();
  server::compositions_store::upsert_composition(ordered_json{{"name", "Badge"}, {"duration", 3}}, "badge");
  const auto id = make_project(
      {{"scenes", R"([{"type": "screen", "id": "shot", "caption": "x", "asset_id": "no-such-asset"}])"_json},
       {"effects_tracks", R"([{"id": "ov", "kind": "composition", "composition": "badge", "start": 0, "duration": 2},
                              {"id": "pp", "kind": "talking_head_pip", "start": 0, "duration": 2},
                              {"id": "vo", "kind": "voiceover", "text": "Hi", "start": 0, "duration": 2}])"_json}});
  const fs::path work = server::projects::_project_dir(id) / "work";
  const auto script = load_project_script(id);
  const EffectClip& ov = script.effects_tracks[0];
  const EffectClip& pp = script.effects_tracks[1];
  write_file(work / "effect_ov_raw.mov", "overlay");
  // The claim is built from the row as stored, so it matches until the row is edited. Renaming the
  // composition further down is enough to turn the card stale.
  write_file(work / "effect_ov.cache_key",
             _composition_effect_cache_key(ov, json(*server::compositions_store::get_composition("badge"))));
  write_file(work / "effect_pp_pip.mp4", "card");
  const fs::path pip_claim = work / "effect_pp_pip.cache_key";
  write_file(pip_claim, "k");
  // Ties the card to its inputs: the row holds the claim's path, the same "k" that the claim file
  // contains, and the values of the clip at this moment. The later change of pip_size makes the
  // clip differ from what was recorded.
  server::projects::record_render_provenance(id, "pp", "pip", pip_claim.string(), "k",
                                             _pip_effect_provenance(pp, script.output_resolution));
  // The segment and claim are present, but the scene points at an asset that does not exist. The
  // check for it fails, which must yield "stale" and one printed line and must not stop the
  // entries after it.
  write_file(work / "shot" / "segment.mp4", "video");
  write_file(work / "shot" / ".cache_key", "k");
  // Speech without any claim beside it, so the voiceover is stale in spite of its audio file.
  write_file(work / "voiceovers" / "vo" / "audio.wav", "speech");

  // Captures standard output just around the check, so the failure line can be read. Each call
  // judges the files and rows afresh, which lets it be used again after the edits.
  const auto status_of = [&] {
    ::testing::internal::CaptureStdout();
    auto status = scene_cache_status("project:" + id, work.parent_path() / "assets", work);
    return std::make_pair(status, ::testing::internal::GetCapturedStdout());
  };
  auto [status, printed] = status_of();
  EXPECT_EQ(status, (StatusMap{{"shot", "stale"}, {"ov", "cached"}, {"pp", "cached"}, {"vo", "stale"}}));
  EXPECT_THAT(printed, HasSubstr("[render-cache] status check failed for scene 'shot' (ScreenScene): "));
  EXPECT_THAT(printed, HasSubstr(" — reporting stale\n"));

  // Editing the composition row, or the PIP's own values, turns them stale.
  server::compositions_store::upsert_composition(ordered_json{{"name", "Badge 2"}, {"duration", 3}}, "badge");
  // Index 1 is the "pp" clip. The stored column is changed and not the script loaded above,
  // because the status check loads the project again by its id.
  auto effects = pipeline_test::stored_column(id, "effects_tracks");
  effects[1]["pip_size"] = 0.3;
  write_column(id, "effects_tracks", effects);
  // Entry 0 is the screen scene, so the composition is entry 1 and the PIP entry 2.
  EXPECT_EQ(status_of().first[1], (std::pair<std::string, std::string>{"ov", "stale"}));
  EXPECT_EQ(status_of().first[2], (std::pair<std::string, std::string>{"pp", "stale"}));
}

// A render model passed directly knows no project id; its generated tracks
// and music bed get entries of their own.
TEST(CacheStatus, RenderModelsGeneratedTracksAndTheMusicBed) {
  app_data();
  e2e::TempDir work;
  MarketingScript script;
  script.output_resolution = "1280x720";
  script.generate_music = true;
  // Only the generated track is expected in the map. The other plays an existing file, which
  // leaves nothing to render and so no status to report.
  script.audio_tracks = {AudioTrack{.id = "gen", .source = "generated"}, AudioTrack{.id = "file", .source = "/x.wav"}};
  EXPECT_EQ(scene_cache_status(script, work.path(), work.path()),
            (StatusMap{{"gen", "stale"}, {"__music_bed__", "stale"}}));
  write_file(work.path() / "generated_music.wav", "take");
  write_file(work.path() / ".music_cache_key", "k");
  // The music bed comes last in the map. Any claim text next to the take is accepted here, as "k"
  // is not a key built from the script.
  EXPECT_EQ(scene_cache_status(script, work.path(), work.path()).back(),
            (std::pair<std::string, std::string>{"__music_bed__", "cached"}));
  // Demo hooks read the render's work folder; no demo scene holds trivially.
  EXPECT_TRUE(_all_demo_scenes_cached({}, "Launch", work.path()));
  // The work folder holds nothing for scene "d", so a single demo scene is enough to turn the
  // answer to false.
  EXPECT_FALSE(_all_demo_scenes_cached({DemoScene{.id = "d", .choreography = base::JsonValue(json::array())}},
                                       "Launch", work.path()));
}

TEST(CacheStatus, Slugs) {
  // The escapes are UTF-8 dashes. Letters are lowered and a run of other characters becomes one
  // hyphen, with none left at the ends: "Product", dash, "Launch!" gives "product-launch".
  // Underscores survive, as in "recap__v2", and a name of punctuation alone gives an empty slug.
  const std::pair<std::string, std::string> cases[] = {
      {"Product \xE2\x80\x94 Launch!", "product-launch"},
      {"Product Overview", "product-overview"},
      {"product-overview", "product-overview"},
      {"  Q3 \xE2\x80\x93 recap__v2  ", "q3-recap__v2"},
      {"!!!", ""},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(_slugify(name), slug) << name;
}

// ---- The rollout gate ---------------------------------------------------------

void store_rollout(const json& rollout) {
  // Loads the whole settings document, replaces just the rollout part and saves it, so other
  // settings survive. The rollout is replaced and not merged, and it stays in the database until
  // the next call.
  auto db = server::get_db();
  auto document = pellowin_core::load_settings(db);
  document["render_cache"]["rollout"] = rollout;
  pellowin_core::save_settings(db, document);
}

TEST(CacheRollout, SettingsEnableFamilies) {
  pipeline_test::data_root();
  // A number counts as a switch, so 1 enables the family, and a family the code does not know does
  // not make loading fail.
  store_rollout({{"finalization", 1}, {"long_form_span", true}, {"unknown", true}});
  const auto rollout = load_rollout();
  EXPECT_TRUE(rollout.at("finalization"));
  // Switching this family on has no effect: its status stays not applicable and it never becomes
  // authoritative.
  EXPECT_EQ(family_status("long_form_span", rollout), "not_applicable");
  EXPECT_FALSE(is_authoritative("long_form_span", rollout));
  // No rollout is passed, so the stored settings decide. The same question gets "rebuild_shadow"
  // at the end of this test, once the settings no longer enable the family.
  EXPECT_EQ(resolve_shadow_disagreement("stale", "cached", "finalization")["resolution"], "reuse_v2");
  // A rollout that is not an object is ignored as a whole, and the defaults apply.
  store_rollout(json::array({1, 2}));
  EXPECT_EQ(load_rollout(), DEFAULT_ROLLOUT());
  EXPECT_EQ(resolve_shadow_disagreement("stale", "cached", "finalization")["resolution"], "rebuild_shadow");
}

TEST(CacheRollout, Disagreements) {
  const RolloutMap all_on{{"assembly_effects", true}, {"generation", true}, {"finalization", true}};
  struct Case {
    const char* legacy;
    const char* plan;
    std::optional<std::string> family;
    RolloutMap rollout;
    const char* resolution;
    const char* authority;
  };
  // A plan that wants to rebuild wins whatever the family or the rollout says. A plan that wants
  // to reuse what the old view calls stale wins only when its family is known and switched on;
  // otherwise the old view keeps authority and the node is rebuilt.
  const Case cases[] = {
      {"cached", "invalid", "generation", all_on, "rebuild_v2", "v2"},
      {"cached", "invalid", std::nullopt, DEFAULT_ROLLOUT(), "rebuild_v2", "v2"},
      {"stale", "cached", "finalization", DEFAULT_ROLLOUT(), "rebuild_shadow", "legacy"},
      {"stale", "cached", "finalization", all_on, "reuse_v2", "v2"},
      {"stale", "cached", std::nullopt, all_on, "rebuild_shadow", "legacy"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_disagreement(c.legacy, c.plan, c.family, c.rollout);
    EXPECT_EQ(r, (json{{"resolution", c.resolution}, {"authority", c.authority}, {"safe_for_execution", true}}))
        << c.legacy << " " << c.plan;
  }
  EXPECT_EQ(family_for_kind("talking_head_batch"), "generation");
  // A kind outside the families yields no value, which a disagreement treats like a family that is
  // not switched on.
  EXPECT_EQ(family_for_kind("edge_fades_master"), std::nullopt);
}

// ---- The garbage report -------------------------------------------------------

class CacheGc : public ::testing::Test {
 protected:
  // Each test gets a project of its own with one scene, "keep", and one effect, "fx"; other cache
  // folders in its work folder are orphans.
  void SetUp() override {
    app_data();
    id_ = make_project({{"scenes", R"([{"type": "blank", "id": "keep", "duration": 1}])"_json},
                        {"effects_tracks", R"([{"id": "fx", "kind": "composition", "start": 0, "duration": 1}])"_json}});
    work_ = server::projects::_project_dir(id_) / "work";
  }
  // An orphaned scene cache of `bytes` bytes modified `age` seconds ago.
  void orphan(const std::string& name, std::size_t bytes, int age, const std::string& marker = "segment.mp4") {
    write_file(work_ / name / ".cache_key", "");
    write_file(work_ / name / marker, std::string(bytes, 'x'));
    // Set last, because creating files inside a folder updates the folder's own modification time.
    // The age is that of the folder and not of the files in it.
    fs::last_write_time(work_ / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  // Keeps the order of the report, so the comparisons also check that the oldest candidate comes
  // first.
  std::vector<std::string> paths(const ordered_json& report) {
    std::vector<std::string> out;
    for (const auto& c : report["candidates"]) out.push_back(c["path"]);
    return out;
  }
  std::string id_;
  fs::path work_;
};

TEST_F(CacheGc, ListsOrphanedSceneCachesOnly) {
  orphan("keep", 10, 100);     // a current scene
  orphan("pip_fx", 10, 100);   // a current effect's PIP folder
  // A props.json marks a scene cache just as a segment does, so a folder without any video can be
  // a candidate too.
  orphan("old-props", 7, 100, "props.json");
  orphan("b-mid", 500, 5000);
  write_file(work_ / "no-marker" / ".cache_key", "");
  write_file(work_ / "no-marker" / "notes.txt", "x");
  // A link to a folder that is itself a candidate. It has to be passed over, or the same bytes
  // would be listed twice.
  fs::create_directory_symlink(work_ / "b-mid", work_ / "a-link");
  const auto report = build_gc_report(id_);
  EXPECT_EQ(paths(report), (std::vector<std::string>{"work/b-mid", "work/old-props"}));
  // The marker's 500 bytes plus the empty claim file.
  EXPECT_EQ(report["candidates"][0]["size_bytes"], 500 + 0);
  EXPECT_EQ(report["candidates"][0]["reason"], "orphaned_registry_cache");
  EXPECT_EQ(report["dry_run"], true);
  // The third argument is a minimum age in seconds: the folder aged 5000 passes 3600, the one aged
  // 100 does not.
  EXPECT_EQ(paths(build_gc_report(id_, std::nullopt, 3600)), std::vector<std::string>{"work/b-mid"});
  EXPECT_TRUE(fs::exists(work_ / "b-mid" / "segment.mp4"));  // nothing is deleted
  EXPECT_THROW(build_gc_report("no-such-project"), server::NotFoundError);
}

TEST_F(CacheGc, BudgetKeepsOldestThatFitAndLeasesBlock) {
  orphan("c300", 300, 3000);
  orphan("b500", 500, 2000);
  orphan("a200", 200, 1000);
  // Candidates are taken oldest first while the total stays within 600. The 300 bytes fit, adding
  // 500 would make 800 and is skipped, and adding 200 makes 500. One that is too big does not end
  // the search.
  EXPECT_EQ(paths(build_gc_report(id_, std::nullopt, 0.0, 600)), (std::vector<std::string>{"work/c300", "work/a200"}));
  // A budget of zero admits nothing; to have no limit the argument is left out, as in the report
  // further down.
  EXPECT_TRUE(paths(build_gc_report(id_, std::nullopt, 0.0, 0)).empty());
  {
    auto db = server::get_db();
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The lease runs until 600 seconds from now, so it is still active when the report is built.
    db.execute("INSERT INTO render_node_leases VALUES (?, 'scene', 'x', 'tok', ?, ?)", {id_, now, now + 600});
  }
  const auto report = build_gc_report(id_);
  EXPECT_EQ(report["active_lease"], true);
  ASSERT_EQ(report["candidates"].size(), 3u);
  // A lease does not shorten the list. The candidates stay visible, each marked as blocked.
  for (const auto& c : report["candidates"]) EXPECT_EQ(c["blocked"], true);
}

// ---- The commands ---------------------------------------------------------------

TEST(CacheCommands, AuditAndGcPrintTheirDocuments) {
  app_data();
  const auto id = make_project();
  const fs::path work = server::projects::_project_dir(id) / "work";
  // The engine reads these settings in its own process. Only two families are stored, so "enabled"
  // for the other three in the printed line comes from the defaults.
  store_rollout({{"finalization", 1}, {"long_form_span", true}});
  auto run = pipeline_test::run_engine({"marketing", "cache-audit", "--project-id", id});
  // Put back before the exit code is asserted, so a failing run cannot leave this rollout to later
  // tests.
  store_rollout(DEFAULT_ROLLOUT());
  ASSERT_EQ(run.code, 0) << run.output;
  // States are right-aligned to 7 characters and families to 16, with two spaces between the
  // columns. "stale" gets two leading spaces and "finalization" four, while "not_applicable" is
  // longer than its column and pushes the rest of the line to the right.
  EXPECT_EQ(run.output, "Project: " + id + "  profile=default\n" + "work=" + work.string() + "\n" +
                            "rollout: assembly_effects=enabled  detailed_ui=enabled  finalization=enabled  "
                            "generation=enabled  long_form_span=not_applicable\n"
                            "missing  assembly_effects  assembly\n"
                            "  stale  assembly_effects  effects\n"
                            "not_applicable      finalization  caption_master\n"
                            "not_applicable      finalization  post_master\n"
                            "  stale      finalization  final_preview\n"
                            "not_applicable      finalization  transcript\n");

  run = pipeline_test::run_engine({"marketing", "cache-audit", "--project-id", id, "--json"});
  ASSERT_EQ(run.code, 0) << run.output;
  const json plan = json::parse(run.output);
  EXPECT_EQ(plan["project_id"], id);
  // Checked on the raw text because parsing loses the layout. The printed keys are not in the
  // plan's own order, where work_dir stands between these two.
  EXPECT_THAT(run.output, HasSubstr("\"exact\": false, \"input_fingerprint\": "));

  write_file(work / "orphan" / ".cache_key", "");
  write_file(work / "orphan" / "segment.mp4", "1234");
  run = pipeline_test::run_engine({"marketing", "cache-gc", "--project-id", id});
  EXPECT_EQ(run.output, "Project: " + id + "  profile=default  dry-run=true\ncandidate work/orphan (4 bytes)\n");
  // The orphan's 4 bytes fit the budget of 10, so it is still listed. The file check below
  // confirms that neither run of the command deleted it.
  run = pipeline_test::run_engine({"marketing", "cache-gc", "--project-id", id, "--json", "--max-bytes", "10"});
  EXPECT_EQ(json::parse(run.output)["candidates"].size(), 1u);
  EXPECT_TRUE(fs::exists(work / "orphan" / "segment.mp4"));

  for (const char* command : {"cache-audit", "cache-gc"}) {
    // An unknown project fails while the command runs and exits with 1; an unusable profile is
    // refused as a usage error with 2, before any project line is printed.
    run = pipeline_test::run_engine({"marketing", command, "--project-id", "no-such-project"});
    EXPECT_EQ(run.code, 1) << command;
    EXPECT_THAT(run.output, HasSubstr("NotFoundError")) << command;
    // A profile no render could use is a usage error, not a plan of the
    // default work folder under a foreign name.
    run = pipeline_test::run_engine({"marketing", command, "--project-id", id, "--profile", "hd_720p"});
    EXPECT_EQ(run.code, 2) << command << run.output;
    EXPECT_THAT(run.output, HasSubstr("Unknown render profile: hd_720p")) << command;
    EXPECT_THAT(run.output, Not(HasSubstr("Project: "))) << command;
  }
}

// `voice` and `screen` take no work folder: they render into the legacy
// folder named after the project; `assemble` is the render road.
TEST(CacheCommands, OlderPartialCommands) {
  const std::map<std::string, std::string> env{{"PELLOWIN_DATA_DIR", app_data().string()}};
  // The name is chosen for its slug: the dash and the exclamation mark drop out and leave
  // "legacy-screen", the folder checked below.
  const auto id = make_project({{"scenes", R"([{"type": "blank", "id": "pause", "duration": 1}])"_json}},
                               "Legacy \xE2\x80\x94 Screen!");
  const fs::path assets = pipeline_test::data_root() / "assets";
  fs::create_directories(assets);
  auto run = pipeline_test::run_engine({"marketing", "screen", "--project-id", id, "-a", assets.string()}, env);
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_TRUE(domain::rendering::is_complete_artifact(app_data() / "marketing_work" / "legacy-screen" / "pause" / "segment.mp4"))
      << run.output;
  // The project's own work folder must stay untouched, since a segment placed there would be
  // judged by the status map and the plan.
  EXPECT_FALSE(fs::exists(server::projects::_project_dir(id) / "work" / "pause"));

  for (const char* command : {"voice", "screen", "assemble"}) {
    run = pipeline_test::run_engine({"marketing", command, "--project-id", "nope", "-a", assets.string()}, env);
    EXPECT_EQ(run.code, 1) << command;
    EXPECT_THAT(run.output, HasSubstr("Error: Project not found: nope")) << command;
  }
}

}  // namespace
}  // namespace marketing
