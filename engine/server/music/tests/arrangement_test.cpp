// Arrangement plans: section counts, energy curves, the planned sections and
// lanes, boundary scores, and the video cues of stored projects (scenes,
// bumpers, intro, narration, templates) through the routes.
#include <gtest/gtest.h>

#include <fstream>

#include "base/process.h"
#include "ml_bundle.h"
#include "served_music.h"
#include "server/db.h"
#include "api/music_arrangement.h"
#include "server/music_store.h"
#include "server/projects.h"
#include "server/store_errors.h"

namespace {

namespace music = server::music;
namespace projects = server::projects;
using nlohmann::json;

// Checks the planners directly on small JSON tracks, and the video analysis on projects written to
// the test database. Duration decides how many sections a track gets, and lanes and boundary
// scores are then worked out from those sections. The VideoCues tests share one stored track,
// build a project from scenes and effects, and compare the analysis with times added up by hand.
// The last two post to the server and read the track back from the store.
TEST(ArrangementPlan, SectionCountsAndCurves) {
  // The pairs sit on both sides of each limit: 34.9 s still gives 3 sections and 35 s gives 4, so
  // the limit itself belongs to the higher count.
  const std::pair<double, int> counts[] = {{34.9, 3}, {35, 4}, {89.9, 4}, {90, 5}, {179.9, 5}, {180, 6}};
  for (const auto& [duration, count] : counts) {
    EXPECT_EQ(api::music::_section_count(duration), count) << duration;
    EXPECT_EQ(api::music::_plan_arrangement({{"duration", duration}})["sections"].size(), static_cast<size_t>(count));
  }
  // The capital letter does not hide the calm curve, and EPIC later in the same text does not lift
  // it above 3.
  EXPECT_EQ(api::music::_energy_curve("Calm but EPIC", 6), (std::vector<int>{2, 3, 3, 3, 2, 2}));
  EXPECT_EQ(api::music::_energy_curve("rising tension", 4), (std::vector<int>{2, 3, 5, 6}));
  EXPECT_EQ(api::music::_energy_curve("confident", 3), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(api::music::_energy_curve("", 5), (std::vector<int>{3, 4, 5, 5, 4}));
}

// Lengths follow fixed shares, seen in the 300 s row as 36:66:72:60:36:30. Shorter plans use the
// first few, scaled up: for 60 s the first section gets 60 * 36 / 234 = 9.23. The last section
// takes what remains, 60 - 44.61 = 15.39, where its own share would round to 15.38 and miss the
// end.
TEST(ArrangementPlan, SectionsAlwaysEndAtTheTracksEnd) {
  struct Case {
    json track;
    std::vector<std::pair<double, double>> sections;  // start, duration
    std::string mode;
  };
  // The last two rows are out of range: 500 s is planned as 300 s, and 0 as 18 s.
  const std::vector<Case> cases = {
      {{{"duration", 18}}, {{0.0, 3.72}, {3.72, 6.83}, {10.55, 7.45}}, "short_form_sections"},
      {{{"duration", 60}}, {{0.0, 9.23}, {9.23, 16.92}, {26.15, 18.46}, {44.61, 15.39}}, "long_form_sections"},
      {{{"duration", 300}}, {{0, 36}, {36, 66}, {102, 72}, {174, 60}, {234, 36}, {270, 30}}, "long_form_sections"},
      {{{"duration", 500}}, {{0, 36}, {36, 66}, {102, 72}, {174, 60}, {234, 36}, {270, 30}}, "long_form_sections"},
      {{{"duration", 0}}, {{0.0, 3.72}, {3.72, 6.83}, {10.55, 7.45}}, "short_form_sections"},
  };
  for (const auto& c : cases) {
    const json plan = api::music::_plan_arrangement(c.track);
    EXPECT_EQ(plan["mode"], c.mode) << c.track;
    ASSERT_EQ(plan["sections"].size(), c.sections.size()) << c.track;
    for (size_t i = 0; i < c.sections.size(); ++i) {
      EXPECT_EQ(plan["sections"][i]["start"].get<double>(), c.sections[i].first) << c.track << " " << i;
      EXPECT_EQ(plan["sections"][i]["duration"].get<double>(), c.sections[i].second) << c.track << " " << i;
    }
  }
  // Covers uneven lengths in plans of 3, 4 and 5 sections. d is a running sum, not an exact
  // decimal, hence the tolerance.
  for (double d = 34.9; d <= 180; d += 0.7) {
    const json s = api::music::_plan_arrangement({{"duration", d}})["sections"].back();
    EXPECT_NEAR(s["start"].get<double>() + s["duration"].get<double>(), d, 1e-9) << d;
  }
  const json first = api::music::_plan_arrangement({{"duration", 18}, {"genre", "lofi"}, {"bpm", 80}})["sections"][0];
  EXPECT_EQ(first, (json{{"id", "section_1"}, {"name", "intro"}, {"start", 0.0}, {"duration", 3.72}, {"energy", 3},
                         {"density", "medium"}, {"transition", "start"},
                         {"prompt", "intro section for lofi instrumental at 80 bpm, medium density, preserve core "
                                    "instruments and mix identity"}}));
}

TEST(ArrangementPlan, StemPlanFollowsTheEnergies) {
  json track = {{"duration", 18}, {"genre", "lofi"}, {"key", "C"}, {"key_mode", "major"}};
  // The track has no arrangement yet, so planning the stems makes one first and writes it into the
  // track passed in, which therefore cannot be const.
  const json lanes = api::music::_plan_stems(track);
  std::vector<std::string> ids;
  for (const auto& l : lanes) ids.push_back(l["id"]);
  // One pad lane covers the whole track, then come the lanes of each section in turn. The checks
  // below pick lanes by their position here, so a new lane shifts them.
  EXPECT_EQ(ids, (std::vector<std::string>{"auto_full_pads", "auto_bass_1", "auto_drums_1", "auto_bass_2",
                                           "auto_drums_2", "auto_riser_2", "auto_bass_3", "auto_drums_3",
                                           "auto_lead_3", "auto_riser_3"}));
  EXPECT_EQ(track["arrangement"]["sections"].size(), 3u);  // stored in the record
  EXPECT_EQ(lanes[0]["prompt"], "lofi continuous harmonic bed, consistent tone across the full track, no vocals");
  EXPECT_EQ(lanes[5]["start"], 0.0);  // 3.72 - 4, not below 0
  EXPECT_EQ(lanes[5]["duration"], 4);
  // A riser starts 4 s ahead of its section: 10.55 - 4 = 6.55. The earlier one keeps its 4 s
  // although its start was moved up to 0.
  EXPECT_EQ(lanes[9]["start"], 6.55);
  EXPECT_EQ(lanes[2]["prompt"], "lofi drums stem at 120 bpm in the key of C major, for the intro section, medium "
                                "density, energy 3, tight rhythm layer, clean transients, supports momentum, no vocals");
  EXPECT_EQ(lanes[2]["volume_db"], -20);
  EXPECT_EQ(lanes[7]["volume_db"], -16);
  EXPECT_EQ(lanes[1]["fade_in"], 0.25);
  EXPECT_EQ(lanes[3]["fade_in"], 1.0);

  // Odd section data takes defaults; the plan is capped at 32 lanes.
  json many = json::array();
  // A bed plus bass and drums for 20 sections would make 41 lanes, enough to reach the cap.
  for (int i = 0; i < 20; ++i) many.push_back({{"energy", "loud"}, {"start", nullptr}});
  json odd = {{"arrangement", {{"sections", many}}}};
  const json capped = api::music::_plan_stems(odd);
  EXPECT_EQ(capped.size(), 32u);
  EXPECT_EQ(capped[1]["name"], "section 1 bass");
  EXPECT_EQ(capped[1]["duration"], 8.0);
  // An empty track falls back to electronic at 120 bpm and leaves the key out of the prompt.
  // Energy 2.5 is cut to 2, and index 0 is named section 1.
  EXPECT_EQ(api::music::_stem_for_section(json::object(), {{"energy", 2.5}}, "bass", 0)["prompt"],
            "electronic bass stem at 120 bpm for the section 1 section, low density, energy 2, rounded low bass "
            "foundation, locked to tempo, no sub clipping, no vocals");
}

TEST(ArrangementPlan, BoundaryScores) {
  // The first section ends at 10 and the second starts at 10 + gap, so a negative gap is an
  // overlap.
  auto score = [](double gap, int from_energy, int to_energy) {
    const json sections = json::array({{{"name", "intro"}, {"start", 0}, {"duration", 10}, {"energy", from_energy}},
                                        {{"name", "build"}, {"start", 10 + gap}, {"duration", 5}, {"energy", to_energy}}});
    return api::music::_score_arrangement_boundaries({{"arrangement", {{"sections", sections}}}})[0];
  };
  struct Case {
    double gap;
    int from, to;
    std::string risk;
    std::vector<std::string> warnings;
  };
  // A gap of 0.25 s still passes and 0.26 s does not. A gap alone makes the risk medium; together
  // with a jump of 3 levels it is high. The note on a 2-level change appears in the last row, but
  // not beside the gap in the row before it.
  const std::vector<Case> cases = {
      {0.25, 3, 3, "low", {"Boundary looks controlled."}},
      {0.26, 3, 3, "medium", {"Timing gap of 0.26s before build."}},
      {-0.5, 3, 3, "medium", {"Timing overlap of 0.50s before build."}},
      {0.5, 2, 5, "high", {"Timing gap of 0.50s before build.", "Energy jumps by 3 levels into build."}},
      {0.5, 2, 4, "medium", {"Timing gap of 0.50s before build."}},
      {0, 6, 4, "medium", {"Energy changes by 2 levels; use a riser or longer crossfade."}},
  };
  for (const auto& c : cases) {
    const json s = score(c.gap, c.from, c.to);
    EXPECT_EQ(s["risk"], c.risk) << c.gap << " " << c.from << "->" << c.to;
    EXPECT_EQ(s["warnings"], json(c.warnings)) << c.gap;
  }
  const json s = score(0.5, 2, 5);
  EXPECT_EQ(s["at"], 10.5);
  EXPECT_EQ(s["gap_seconds"], 0.5);
  EXPECT_EQ(s["energy_jump"], 3);
  EXPECT_EQ(s["from"], "intro");
  EXPECT_TRUE(api::music::_score_arrangement_boundaries({{"arrangement", {{"sections", {{{"name", "a"}}}}}}}).empty());
  // Missing values: starts 0, energies 3, names "section".
  const json odd = api::music::_score_arrangement_boundaries(
      {{"arrangement", {{"sections", {json::object(), {{"energy", 0}}}}}}})[0];
  // Energy 0 counts as missing and becomes 3, the same as the first section. Taken as it stands it
  // would be a jump of 3 levels, and the risk would not be low.
  EXPECT_EQ(odd["risk"], "low");
  EXPECT_EQ(odd["to"], "section");
}

// Each test starts with the track t and no templates. Projects are not cleared, so a test must use
// the id that project() returns. The track's creative fields and mastering settings are what the
// analysis recommends where no template overrides them.
class VideoCues : public ::testing::Test {
 protected:
  VideoCues() {
    music_tests::use_engine_db();
    server::get_db().execute("DELETE FROM music_tracks");
    server::get_db().execute("DELETE FROM video_templates");
    json track = {{"id", "t"}, {"genre", "ambient"}, {"mood", "calm"}, {"bpm", 90}, {"prompt", "soft keys"},
                  {"avoid", "drums"}, {"mastering_settings", {{"target", "narration"}}}};
    music::_write(track);
  }

  // Writes scenes, effects and extra fields straight into the row as JSON text. The project must
  // be created first, because an UPDATE that matches no row changes nothing.
  static std::string project(const json& scenes, const json& effects = json::array(), const json& extra = json::object()) {
    projects::CreateProjectRequest req;
    req.name = "Cues";
    const std::string id = projects::create_project(req).meta.id;
    auto db = projects::db_conn();
    db.execute("UPDATE projects SET scenes = ?, effects_tracks = ?, extra_fields = ? WHERE id = ?",
               {scenes.dump(), effects.dump(), extra.dump(), id});
    return id;
  }
  // The four fields set here win over equal keys in extra. With cuts the scene lengths add up
  // without overlap, so the tests can find start times by plain addition.
  static json blank(const std::string& id, double duration, json extra = json::object()) {
    extra["type"] = "blank";
    extra["id"] = id;
    extra["duration"] = duration;
    extra["transition_in"] = "cut";
    return extra;
  }

  music_tests::ServedMusic served;
};

TEST_F(VideoCues, OneSceneIsOneQuietSection) {
  const std::string id = project(json::array({blank("only", 12)}));
  const json a = api::music::_analyze_project_music_cues(id, false, music::_read("t"));
  ASSERT_EQ(a["arrangement"]["sections"].size(), 1u);
  const json s = a["arrangement"]["sections"][0];
  EXPECT_EQ(s["energy"], 2);
  EXPECT_EQ(s["transition"], "start");
  EXPECT_EQ(s["name"], "Only");
  EXPECT_EQ(a["cue_points"], json::array());
  EXPECT_EQ(a["summary"], "1 scenes grouped into 1 musical sections across 12.0s.");
  // With no output file the rendered length is null, and that does not count as stale.
  EXPECT_EQ(a["rendered_duration"], nullptr);
  EXPECT_EQ(a["render_is_stale"], false);

  // A render of another length is stale; an unreadable one is no render.
  const auto output = projects::_project_dir(id) / "output.mp4";
  base::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:d=3", output.string()};
  ASSERT_EQ(base::run_process(spec).exit_code, 0);
  const json rendered = api::music::_analyze_project_music_cues(id, false, music::_read("t"));
  EXPECT_EQ(rendered["rendered_duration"], 3.0);
  EXPECT_EQ(rendered["render_is_stale"], true);
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the analysis opens it.
  std::ofstream(output) << "broken";
  EXPECT_EQ(api::music::_analyze_project_music_cues(id, false, music::_read("t"))["rendered_duration"], nullptr);
}

// Timeline: intro 0 to 4, main 4 to 14, bumper 14 to 16, features 16 to 26, outro 26 to 32. The
// bumper joins the section after it, so five scenes give four sections.
TEST_F(VideoCues, IntroBumperAndNarration) {
  const json scenes = json::array({blank("intro", 4), blank("quick_Start--guide", 10),
                                    blank("bumper_1", 2), blank("features", 10), blank("outro", 6)});
  // Narration covers 3.5 s of main's 10 (35 %) and 3.4 s of features' 12 with the bumper (28 %).
  const json effects = json::array({{{"id", "vo1"}, {"kind", "voiceover"}, {"text", "hello"}, {"start", 4}, {"duration", 3.5}},
                                    {{"id", "pip"}, {"kind", "talking_head_pip"}, {"start", 16}, {"duration", 3.4}},
                                    {{"id", "fx"}, {"kind", "composition"}, {"start", 0}, {"duration", 30}}});
  const std::string id = project(scenes, effects);
  const json track = music::_read("t");
  const json full = api::music::_analyze_project_music_cues(id, false, track);
  EXPECT_EQ(full["timeline_duration"], 32.0);
  EXPECT_EQ(full["narration_ranges"],
            json::array({{{"start", 4.0}, {"end", 7.5}, {"effect_id", "vo1"}}, {{"start", 16.0}, {"end", 19.4}, {"effect_id", "pip"}}}));
  const json& sections = full["arrangement"]["sections"];
  ASSERT_EQ(sections.size(), 4u);
  // The label comes from the scene id: underscores and runs of hyphens turn into one space, and
  // only the first letter is a capital.
  EXPECT_EQ(sections[1]["name"], "Quick start guide");
  EXPECT_EQ(sections[1]["density"], "low");
  // Exactly 0.35 is already enough for low density.
  EXPECT_EQ(sections[1]["narration_ratio"], 0.35);
  EXPECT_EQ(sections[2]["start"], 14.0);  // the bumper's start
  EXPECT_EQ(sections[2]["duration"], 12.0);
  EXPECT_EQ(sections[2]["transition"], "chapter accent");
  EXPECT_EQ(sections[2]["density"], "medium");
  std::vector<int> energies;
  for (const auto& s : sections) energies.push_back(s["energy"]);
  EXPECT_EQ(energies, (std::vector<int>{2, 4, 4, 3}));
  // The first section makes no cue, so cue 1 belongs to the third. It sits at the bumper's start
  // but is labelled after the features scene.
  EXPECT_EQ(full["cue_points"][1], (json{{"at", 14.0}, {"video_at", 14.0}, {"kind", "chapter"}, {"label", "Features"}}));
  EXPECT_EQ(full["intro_duration"], 4.0);
  EXPECT_EQ(full["score_offset_seconds"], 0.0);

  // Leaving out the intro moves the score 4 s earlier, to 32 - 4 = 28 s in all, while video_start
  // and video_at keep the place in the full video.
  const json cut = api::music::_analyze_project_music_cues(id, true, track);
  const json& kept = cut["arrangement"]["sections"];
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["scene_id"], "quick_Start--guide");
  EXPECT_EQ(kept[0]["start"], 0.0);
  EXPECT_EQ(kept[0]["video_start"], 4.0);
  EXPECT_EQ(cut["score_duration"], 28.0);
  for (const auto& cue : cut["cue_points"])
    EXPECT_DOUBLE_EQ(cue["video_at"].get<double>() - cue["at"].get<double>(), 4.0);
}

// 3.4 / 10 = 0.34 falls just short of low density. The effect has no kind, yet with its text it
// still counts as narration.
TEST_F(VideoCues, NarrationJustBelowTheThresholdStaysMedium) {
  const json effects = json::array({{{"id", "vo"}, {"text", "x"}, {"start", 0}, {"duration", 3.4}}});
  const std::string id = project(json::array({blank("a", 10), blank("b", 10)}), effects);
  const json s = api::music::_analyze_project_music_cues(id, false, music::_read("t"))["arrangement"]["sections"][0];
  EXPECT_EQ(s["narration_ratio"], 0.34);
  EXPECT_EQ(s["density"], "medium");
}

TEST_F(VideoCues, TemplatesGiveTheRecommendation) {
  const json track = music::_read("t");
  const json own = {{"genre", "ambient"}, {"mood", "calm"}, {"bpm", 90}, {"prompt", "soft keys"}, {"avoid", "drums"},
                    {"mastering_settings", {{"target", "narration"}}}};
  const json ref = {{"morvenix_template", {{"id", "promo"}, {"version", 2}}}};
  const std::string none = project(json::array({blank("a", 5)}));
  // This project names a template version that is not in the table yet. That must not fail, and
  // gives the same result as naming none.
  const std::string missing = project(json::array({blank("a", 5)}), json::array(), ref);
  EXPECT_EQ(api::music::_analyze_project_music_cues(none, false, track)["recommended"], own);
  EXPECT_EQ(api::music::_analyze_project_music_cues(missing, false, track)["recommended"], own);

  server::get_db().execute("INSERT INTO video_templates (id, version, name, data) VALUES (?, ?, ?, ?)",
                           {"promo", 2, "Promo", json{{"music", {{"genre", "cinematic"}}}}.dump()});
  // The template holds only a genre, so the merge goes field by field and the other five values
  // stay the track's own.
  json genre_only = own;
  genre_only["genre"] = "cinematic";
  EXPECT_EQ(api::music::_analyze_project_music_cues(missing, false, track)["recommended"], genre_only);
  EXPECT_EQ(api::music::_project_video_template(missing), (json{{"music", {{"genre", "cinematic"}}}}));
  EXPECT_THROW(api::music::_project_video_template("no-such-project"), server::NotFoundError);
}

TEST_F(VideoCues, TheRouteAppliesTheAnalysisToTheTrack) {
  server::get_db().execute("INSERT INTO video_templates (id, version, name, data) VALUES (?, ?, ?, ?)",
                           {"promo", 1, "Promo",
                            json{{"music", {{"genre", "trailer"}, {"bpm", 128}, {"prompt", "big drums"},
                                            {"mastering_settings", {{"target", "cinematic"}}}}}}.dump()});
  const std::string id = project(json::array({blank("intro", 4), blank("demo", 8)}), json::array(),
                                 {{"morvenix_template", {{"id", "promo"}, {"version", 1}}}});
  struct Refusal {
    json body;
    int status;
    std::string detail;
  };
  for (const auto& r : std::vector<Refusal>{{{{"project_id", " "}}, 400, "project_id is required"},
                                            {{{"project_id", id}, {"mode", "prompt"}}, 400, "mode must be detection or combined"},
                                            {{{"project_id", "nope"}}, 404, "Project 'nope' not found"}}) {
    auto answer = served.post("/api/music/t/video-cues", r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(answer.body["detail"], r.detail);
  }
  EXPECT_EQ(served.post("/api/music/none/video-cues", {{"project_id", id}}).status, 404);

  // No mode is sent, so combined applies. Without the intro the score lasts 4 + 8 - 4 = 8 s, which
  // becomes the track's duration.
  auto answer = served.post("/api/music/t/video-cues", {{"project_id", id}, {"exclude_intro", true}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  json t = answer.body["track"];
  EXPECT_EQ(t["asset_type"], "composition");
  EXPECT_EQ(t["duration"], 8.0);
  EXPECT_EQ(t["genre"], "ambient");  // combined keeps the creative fields
  // Unlike the genre, the mastering settings come from the template in combined mode too.
  EXPECT_EQ(t["mastering_settings"], (json{{"target", "cinematic"}}));
  EXPECT_EQ(t["arrangement"]["generation_source"], "combined");
  // The sections are stored as the track's arrangement, so the analysis kept inside it leaves them
  // out.
  EXPECT_FALSE(t["arrangement"]["video_analysis"].contains("arrangement"));
  EXPECT_EQ(t["quality_report"]["video_cues"]["score_duration"], 8.0);
  EXPECT_TRUE(t["linked_project_ids"].is_array());
  EXPECT_EQ(answer.body["analysis"]["arrangement"]["sections"].size(), 1u);

  answer = served.post("/api/music/t/video-cues", {{"project_id", id}, {"mode", "detection"}});
  // Reads the stored record, not the answer. Detection takes genre and bpm from the template; the
  // mood stays because the template has none.
  t = music::_read("t");
  EXPECT_EQ(t["genre"], "trailer");
  EXPECT_EQ(t["bpm"], 128);
  EXPECT_EQ(t["mood"], "calm");
  EXPECT_EQ(t["prompt"], "soft keys");  // the prompt stays even when detected
}

TEST_F(VideoCues, PlanRoutesStoreTheirResults) {
  // 18 s gives 3 sections, and so 2 boundaries to score.
  music::update_track("t", [](json& r) { r["duration"] = 18; });
  auto answer = served.post("/api/music/t/plan");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["arrangement"]["sections"].size(), 3u);
  EXPECT_EQ(answer.body["quality_report"]["boundary_scores"].size(), 2u);
  answer = served.post("/api/music/t/plan-stems");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["asset_type"], "composition");
  EXPECT_EQ(answer.body["quality_report"]["stem_plan"]["stem_count"], answer.body["stems"].size());
  EXPECT_EQ(music::_read("t")["stems"], answer.body["stems"]);
  EXPECT_EQ(served.post("/api/music/none/plan").status, 404);
}

}  // namespace
