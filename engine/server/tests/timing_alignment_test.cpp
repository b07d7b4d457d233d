// The explicit timing repairs on real SQLite files: chaining narration,
// closing the visual lane and re-measuring media cards with real ffprobe.
#include "server/timing_alignment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/projects.h"
#include "server/store_errors.h"
#include "store_fixture.h"

namespace server::projects {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Lists go into the projects table by direct SQL and come back through load_project or as raw
// JSON, so a test decides exactly what a repair finds. The fixed updated_at serves as the write
// detector: a changed value means the repair wrote the row, an unchanged one that it left it
// alone.
class TimingAlignmentTest : public store_test::StoreTest {
 protected:
  // Cases in a loop each take a new project, so lists and times stored by one case cannot reach
  // the next.
  std::string make_project() {
    models::CreateProjectRequest req;
    req.name = "Align";
    return create_project(req).meta.id;
  }

  // Stores the lists as given (no save, so nothing is laid out first).
  void store(const std::string& id, const char* column, const json& items) {
    // The column name is joined into the SQL text because SQLite cannot bind a name as a
    // parameter; the tests pass literals. The fixed old time makes a later write visible.
    auto db = db_conn();
    db.execute(std::string("UPDATE projects SET ") + column + " = ?, updated_at = ? WHERE id = ?",
               {items.dump(), "2026-01-01T00:00:00+00:00", id});
  }

  // Puts the fixed time back without touching the lists, so a second run starts from what the
  // first one stored.
  void reset_updated_at(const std::string& id) {
    auto db = db_conn();
    db.execute("UPDATE projects SET updated_at = ? WHERE id = ?", {"2026-01-01T00:00:00+00:00", id});
  }

  std::string updated_at(const std::string& id) { return load_project(id).meta.updated_at; }

  // The result points into `p`, which must outlive it. A project loaded inside the same expression
  // is good only until that expression ends. An unknown id throws, so a lost clip fails the test.
  static const models::EffectClipModel& clip(const ProjectData& p, const std::string& id) {
    for (const auto& c : p.effects_tracks)
      if (c.id == id) return c;
    throw std::runtime_error("no clip " + id);
  }

  // Reads the JSON as stored, not the decoded project, so a test can tell a key that is absent
  // from one that holds a value.
  static json stored_scene(const std::string& id, const std::string& scene_id) {
    auto db = db_conn();
    for (const auto& s : json::parse(*db.query_one("SELECT scenes FROM projects WHERE id = ?", {id})->text("scenes")))
      if (s["id"] == scene_id) return s;
    throw std::runtime_error("no scene " + scene_id);
  }
};

// `extra` is merged last, so it can add keys such as trim_in or locked and also replace the ones
// set here.
json timing_alignment_voiceover(const std::string& id, double start, double duration, json extra = json::object()) {
  json clip = {{"id", id}, {"kind", "voiceover"}, {"start", start}, {"duration", duration}, {"text", "hi"}};
  clip.update(extra);
  return clip;
}

// Starts from the kind that occupies the visual lane; `extra` again wins over the keys set here.
json lane_clip(const std::string& id, double start, double duration, json extra = json::object()) {
  json clip = {{"id", id}, {"kind", "composition"}, {"start", start}, {"duration", duration}};
  clip.update(extra);
  return clip;
}

// Without a start the key is left out, not stored as null, and the layout places the scene itself.
// The same holds for locked, which is written only when true.
json demo(const std::string& id, std::optional<double> start, double duration, bool locked = false) {
  json scene = {{"type", "demo"}, {"id", id}, {"duration", duration}};
  if (start) scene["start"] = *start;
  if (locked) scene["locked"] = true;
  return scene;
}

// ---- narration ----------------------------------------------------------------

TEST_F(TimingAlignmentTest, SpeechClipsAreChainedEndToEnd) {
  // A clip starts where the one before it stops playing, and the earliest clip keeps its own
  // start. With trims, 6 s less 1 s at each end plays 4 s, so the next clip starts at 4.0 and not
  // at 6.0. In the locked case b moves from 7.0 to 4.0 and ends at 5.0, which is where c then
  // starts.
  struct Case {
    const char* name;
    json clips;
    std::string moved;
    double start;
    std::vector<std::string> stay;
  } cases[] = {
      {"gap closed", {timing_alignment_voiceover("a", 0.0, 4.0), timing_alignment_voiceover("b", 5.0, 3.0)}, "b", 4.0, {"a"}},
      {"overlap closed", {timing_alignment_voiceover("a", 0.0, 4.0), timing_alignment_voiceover("b", 3.5, 3.0)}, "b", 4.0, {"a"}},
      {"trims shorten the played length",
       {timing_alignment_voiceover("a", 0.0, 6.0, {{"trim_in", 1.0}, {"trim_out", 1.0}}), timing_alignment_voiceover("b", 9.0, 3.0)}, "b", 4.0, {"a"}},
      {"taken by start, not list order", {timing_alignment_voiceover("late", 10.0, 2.0), timing_alignment_voiceover("a", 1.0, 4.0)}, "late", 5.0,
       {"a"}},
      {"locked clips move too",
       {timing_alignment_voiceover("a", 0.0, 4.0), timing_alignment_voiceover("b", 7.0, 1.0, {{"locked", true}}), timing_alignment_voiceover("c", 9.5, 1.0)}, "c", 5.0,
       {"a"}},
      {"other kinds are not speech", {timing_alignment_voiceover("a", 2.0, 1.0), lane_clip("x", 0.0, 10.0), timing_alignment_voiceover("b", 7.0, 1.0)},
       "b", 3.0, {"a", "x"}},
  };
  for (const auto& c : cases) {
    auto id = make_project();
    store(id, "effects_tracks", c.clips);
    // Loaded before the repair runs, so the clips in `stay` are compared with the positions the
    // loader gave them.
    auto before = load_project(id);
    auto aligned = align_speech_end_to_end(id);
    const auto& moved = clip(aligned, c.moved);
    EXPECT_DOUBLE_EQ(moved.start, c.start) << c.name;
    // An assertion that ends the test, because the next lines read through the anchor.
    ASSERT_TRUE(moved.anchor) << c.name;
    EXPECT_EQ(moved.anchor->kind, "timeline") << c.name;
    // The anchor has to carry the same time as the start, because a save derives an effect clip's
    // start from its anchor.
    EXPECT_DOUBLE_EQ(moved.anchor->offset, c.start) << c.name;
    for (const auto& kept : c.stay) EXPECT_DOUBLE_EQ(clip(aligned, kept).start, clip(before, kept).start) << c.name;
    // A fresh load must equal the returned project, which shows that the result was stored and not
    // just computed.
    EXPECT_EQ(load_project(id), aligned) << c.name;
  }
}

TEST_F(TimingAlignmentTest, SpeechAlignmentWritesOnlyWhenSomethingMoves) {
  // In the last of these cases 2.0004 becomes 2.000 at three decimals, the same as the end of the
  // clip before it, so the difference does not count as a move.
  struct Case {
    const char* name;
    json clips;
  } unchanged[] = {
      {"no clip", json::array()},
      {"one clip", {timing_alignment_voiceover("a", 3.0, 2.0)}},
      {"already chained", {timing_alignment_voiceover("a", 0.0, 2.0), timing_alignment_voiceover("b", 2.0, 1.0)}},
      {"equal at 3 decimals", {timing_alignment_voiceover("a", 0.0, 2.0), timing_alignment_voiceover("b", 2.0004, 1.0)}},
  };
  for (const auto& c : unchanged) {
    auto id = make_project();
    store(id, "effects_tracks", c.clips);
    EXPECT_EQ(align_speech_end_to_end(id), load_project(id)) << c.name;
    EXPECT_EQ(updated_at(id), "2026-01-01T00:00:00+00:00") << c.name;
  }

  auto id = make_project();
  store(id, "effects_tracks", json::array({timing_alignment_voiceover("a", 0.0, 2.0), timing_alignment_voiceover("b", 5.0, 1.0)}));
  align_speech_end_to_end(id);
  auto once = updated_at(id);
  EXPECT_NE(once, "2026-01-01T00:00:00+00:00");
  // The first run has written and changed the time. With the time put back, a second run over the
  // chained clips must leave it alone.
  reset_updated_at(id);
  align_speech_end_to_end(id);
  EXPECT_EQ(updated_at(id), "2026-01-01T00:00:00+00:00");
  EXPECT_THROW(align_speech_end_to_end("missing-project"), NotFoundError);
}

// ---- visual lane --------------------------------------------------------------

// Demo scenes at 0 to 10 and, locked, 20 to 25; one 4 s clip.
TEST_F(TimingAlignmentTest, AClipSnapsIntoItsSceneOrToTheNearerNeighbour) {
  // `at` is the stored start of the clip and `offset` its distance from the start of the scene it
  // gets anchored to. For 15.0 the 4 s clip ends at 19, 1 s before d2 at 20 but 5 s behind the end
  // of d1 at 10. It moves right until it ends at 20, so it starts at 16 and its offset is 16 - 20
  // = -4.
  struct Case {
    double at;
    double start;
    std::string scene;
    double offset;
  } cases[] = {
      {3.0, 0.0, "d1", 0.0},     // inside the first window: its start
      {12.0, 10.0, "d1", 10.0},  // 2 s to the left against 4 s to the right
      {15.0, 16.0, "d2", -4.0},  // 5 s against 1 s: the right
      {13.0, 10.0, "d1", 10.0},  // equal distances: the left
      {21.0, 20.0, "d2", 0.0},   // inside a locked scene's window
  };
  for (const auto& c : cases) {
    auto id = make_project();
    // d1 has no start and is laid out from 0, which leaves a gap from 10 to 20 before the locked
    // d2.
    store(id, "scenes", json::array({demo("d1", std::nullopt, 10.0), demo("d2", 20.0, 5.0, true)}));
    store(id, "effects_tracks", json::array({lane_clip("c", c.at, 4.0)}));
    auto aligned = align_visual_lane(id);
    const auto& moved = clip(aligned, "c");
    EXPECT_DOUBLE_EQ(moved.start, c.start) << c.at;
    ASSERT_TRUE(moved.anchor) << c.at;
    EXPECT_EQ(moved.anchor->kind, "scene") << c.at;
    EXPECT_EQ(moved.anchor->scene_id.value_or(""), c.scene) << c.at;
    EXPECT_DOUBLE_EQ(moved.anchor->offset, c.offset) << c.at;
    // The locked scene must keep its stored start, also when the clip is anchored to it.
    EXPECT_EQ(stored_scene(id, "d2")["start"], 20.0) << c.at;
  }
}

TEST_F(TimingAlignmentTest, VisualLaneEdges) {
  // A leading clip fixes the first demo scene right behind it.
  auto id = make_project();
  // The scene starts at 6, while the clip plays 4 - 1 = 3 s from 0. The scene is therefore pulled
  // forward to 3.0 and the clip stays where it is.
  store(id, "scenes", json::array({demo("d1", 6.0, 5.0)}));
  store(id, "effects_tracks", json::array({lane_clip("intro", 0.0, 4.0, {{"trim_out", 1.0}})}));
  align_visual_lane(id);
  EXPECT_EQ(stored_scene(id, "d1")["start"], 3.0);
  EXPECT_DOUBLE_EQ(clip(load_project(id), "intro").start, 0.0);

  // Without demo scenes a moved clip is pinned to the timeline; a clip
  // without a kind counts as a composition, speech clips are not occupants.
  id = make_project();
  // The clip a ends at 4.0, so b moves there from 6.5. The speech clip runs from 4 to 13 across
  // that place, yet it neither blocks b nor moves.
  store(id, "effects_tracks", json::array({lane_clip("a", 0.0, 4.0), timing_alignment_voiceover("v", 4.0, 9.0), json{{"id", "b"}, {"start", 6.5}, {"duration", 2.0}}}));
  auto aligned = align_visual_lane(id);
  EXPECT_DOUBLE_EQ(clip(aligned, "b").start, 4.0);
  EXPECT_EQ(clip(aligned, "b").anchor->kind, "timeline");
  EXPECT_DOUBLE_EQ(clip(aligned, "b").anchor->offset, 4.0);
  EXPECT_DOUBLE_EQ(clip(aligned, "v").start, 4.0);

  // A locked demo scene stays; a later one behind a gap loses its start and
  // touches the one before it; a locked clip stays and is a neighbour.
  id = make_project();
  // d1 covers 0 to 5 and the locked d2 covers 10 to 15, so the gap between them remains. d3 at 30
  // has a gap before it that can be closed.
  store(id, "scenes", json::array({demo("d1", std::nullopt, 5.0), demo("d2", 10.0, 5.0, true), demo("d3", 30.0, 5.0)}));
  store(id, "effects_tracks", json::array({lane_clip("held", 40.0, 2.0, {{"locked", true}}), lane_clip("c", 45.0, 1.0)}));
  aligned = align_visual_lane(id);
  EXPECT_EQ(stored_scene(id, "d2")["start"], 10.0);
  // The key is removed instead of being rewritten, so the layout puts d3 directly behind d2.
  EXPECT_FALSE(stored_scene(id, "d3").contains("start"));
  EXPECT_DOUBLE_EQ(clip(aligned, "held").start, 40.0);
  // The held clip ends at 40 + 2 = 42, which is nearer to 45 than the end of the scenes is.
  EXPECT_DOUBLE_EQ(clip(aligned, "c").start, 42.0);
}

TEST_F(TimingAlignmentTest, VisualLaneWritesOnlyWhenSomethingMoves) {
  auto id = make_project();
  store(id, "scenes", json::array({demo("d1", std::nullopt, 10.0)}));
  // The clip starts exactly where d1 ends. It has no anchor, and that alone is no reason to write.
  store(id, "effects_tracks", json::array({lane_clip("c", 10.0, 4.0)}));
  EXPECT_EQ(align_visual_lane(id), load_project(id));
  EXPECT_EQ(updated_at(id), "2026-01-01T00:00:00+00:00");

  // Storing the list also sets the fixed time again, so the change seen below comes from the
  // repair, which closes the 2 s gap.
  store(id, "effects_tracks", json::array({lane_clip("c", 12.0, 4.0)}));
  align_visual_lane(id);
  EXPECT_NE(updated_at(id), "2026-01-01T00:00:00+00:00");
  reset_updated_at(id);
  align_visual_lane(id);
  EXPECT_EQ(updated_at(id), "2026-01-01T00:00:00+00:00");
  EXPECT_THROW(align_visual_lane("missing-project"), NotFoundError);
}

// ---- media cards --------------------------------------------------------------

using store_test::make_audio;

TEST_F(TimingAlignmentTest, MediaCardsAreMeasuredAgainAndTrimsKept) {
  auto id = make_project();
  // The odd length makes the rounding visible: 7.2561 s is stored as 7.26.
  auto clip_path = make_audio(get_assets_dir(id) / "clip.wav", "7.2561").string();
  // `extra` is merged last, which lets one card replace the shared path with a file that does not
  // exist.
  auto card = [&](const std::string& card_id, json extra) {
    json c = {{"type", "media_card"}, {"id", card_id}, {"path", clip_path}};
    c.update(extra);
    return c;
  };
  // The stale card already claims a measured duration but holds 5.0 for a file of about 7.26 s, so
  // the claim must not spare it from being measured. The unmeasurable card has to keep its 2.0 and
  // gain no source.
  store(id, "scenes", json::array({card("estimated", {{"duration", 3.0}, {"trim_in", 0.5}, {"trim_out", 0.25}}),
         card("stale", {{"duration", 5.0}, {"duration_source", "actual"}}),
         card("unmeasurable", {{"path", (get_assets_dir(id) / "gone.wav").string()}, {"duration", 2.0}})}));
  auto normalized = normalize_project_media_timing(id);
  auto scene = [&](const std::string& scene_id) { return stored_scene(id, scene_id); };
  // This is the length of the whole file: the trims of 0.5 and 0.25 stay separate keys and are not
  // taken off.
  EXPECT_EQ(scene("estimated")["duration"], 7.26);
  EXPECT_EQ(scene("estimated")["duration_source"], "actual");
  EXPECT_EQ(scene("estimated")["trim_in"], 0.5);
  EXPECT_EQ(scene("estimated")["trim_out"], 0.25);
  EXPECT_EQ(scene("stale")["duration"], 7.26);
  EXPECT_EQ(scene("unmeasurable")["duration"], 2.0);
  EXPECT_FALSE(scene("unmeasurable").contains("duration_source"));
  EXPECT_EQ(normalized, load_project(id));

  // Measuring again gives the stored 7.26, so nothing is written, even though one card still
  // cannot be measured.
  reset_updated_at(id);
  normalize_project_media_timing(id);
  EXPECT_EQ(updated_at(id), "2026-01-01T00:00:00+00:00");
  EXPECT_THROW(normalize_project_media_timing("missing-project"), NotFoundError);
}

}  // namespace
}  // namespace server::projects
