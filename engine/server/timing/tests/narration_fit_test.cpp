/*
 * Checks how a narrated timeline is cut into cells, and how the starts and lengths in each cell
 * are refitted to its speech. JSON scenes and effect clips from small builders go through
 * build_cells, and the cells then go to fit_cells, which returns edits for the occupants that have
 * to change. Unless a test sets its own timing, speech is counted at 0.0912 seconds per character,
 * and a cell's visuals aim at 1.075 times the speech. The lower-level readings, such as trims,
 * floors, covered spans and rounding, are tested directly towards the end.
 */
#include "server/timing/narration_fit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/record.h"

namespace server::timing {
namespace {

using nlohmann::json;

// A null start leaves the key out altogether, which is how the tests get a scene whose start has
// to be resolved. The extra keys are merged last, so they can add to or replace the ones built
// here.
json scene(const std::string& id, const std::string& type, json start, double duration, json extra = json::object()) {
  json s = {{"id", id}, {"type", type}, {"duration", duration}};
  if (!start.is_null()) s["start"] = start;
  s.update(extra);
  return s;
}

json clip(const std::string& id, const std::string& kind, double start, double duration, json extra = json::object()) {
  json c = {{"id", id}, {"kind", kind}, {"start", start}, {"duration", duration}};
  c.update(extra);
  return c;
}

// A voice clip whose measured take lasts `seconds`, so its speech is exact.
json measured(const std::string& id, double start, double seconds) {
  return clip(id, "voiceover", start, seconds, {{"duration_source", "actual"}, {"text", "Measured take."}});
}

// Keeps list order, so a comparison checks the order of the occupants as well as their membership.
std::vector<std::string> ids(const std::vector<base::JsonValue>& occupants) {
  std::vector<std::string> out;
  for (const auto& o : occupants) out.push_back(occupant_id(o.get()));
  return out;
}

std::vector<CellChange> fit(const json& scenes, const json& effects, const FitOptions& options = {}) {
  return fit_cells(build_cells(scenes, effects), options);
}

// In the first row, 100 characters x 0.0912 = 9.12 s of speech and 9.12 x 1.075 = 9.804 s of
// picture, so the 8 s screen grows by 1.804 s and holds its last frame that long. The values keep
// three decimals while the reason text shows one.
TEST(FitCells, ProposesTheEditsOfEachCell) {
  const std::string hundred_chars(100, 'a');
  struct Case {
    const char* name;
    json scenes;
    json effects;
    // Lists only occupants that change. When the lane is closed up, scene a stays at 0 to 8 and
    // has no entry, while b moves from 10 to 8 with its length intact.
    std::vector<CellChange> expected;
  };
  // Floors and fixed lengths win over the speech target. The 8 s voice asks for 8.6 s, but the
  // card's floor of 4 and the demo's of 6 add up to 10, so the demo stops at 6. Beside a fixed 8 s
  // screen and with a target of 15 s, the card alone goes from 4 to 7. Dividing by 1.075 in the
  // input makes the targets come out at 15 and 20.
  const Case cases[] = {
      {"screen under a longer voiceover",
       {scene("s1", "screen", 0, 8)},
       {clip("v1", "voiceover", 0, 10, {{"text", hundred_chars}})},
       {{"s1", "visual", 0, 8, 0, 9.804, 1.804, "visual grows 1.8s to cover its voiceover; last frame held 1.8s"},
        {"v1", "voice", 0, 10, 0, 9.12, 0, "100 characters at 11.0 chars/sec = 9.1s of speech"}}},
      {"a card raised to its floor, the demo gives back",
       {scene("d1", "demo", 4, 10)},
       {clip("h1", "hyperframes", 0, 4), measured("v1", 0, 8)},
       {{"d1", "visual", 4, 10, 4, 6, 0, "visual shrinks 4.0s to match its voiceover"}}},
      {"a fixed screen keeps its length, the card takes the rest",
       {scene("fx", "screen", 0, 8, {{"duration_anchor", "fixed"}}), scene("card", "title", 8, 4)},
       {measured("v1", 0, 15 / 1.075)},
       {{"card", "visual", 8, 4, 8, 7, 3, "visual grows 3.0s to cover its voiceover; last frame held 3.0s"}}},
      {"zero-length visuals share equally",
       {scene("a", "screen", 0, 0), scene("b", "screen", 0, 0)},
       {measured("v1", 0, 20 / 1.075)},
       {{"a", "visual", 0, 0, 0, 10, 10, "visual grows 10.0s to cover its voiceover; last frame held 10.0s"},
        {"b", "visual", 0, 0, 10, 10, 10, "visual grows 10.0s to cover its voiceover; last frame held 10.0s"}}},
      {"no voice: scenes raised to their floor",
       {scene("a", "screen", 0, 5), scene("b", "title", 5, 5)},
       json::array(),
       {{"a", "visual", 0, 5, 0, 6, 1, "visual grows 1.0s to cover its voiceover; last frame held 1.0s"},
        {"b", "visual", 5, 5, 6, 6, 1, "visual grows 1.0s to cover its voiceover; last frame held 1.0s"}}},
      {"no voice: the lane is closed up",
       {scene("a", "screen", 0, 8), scene("b", "screen", 10, 8)},
       json::array(),
       {{"b", "visual", 10, 8, 8, 8, 0, "visual already matches its voiceover"}}},
      {"a measured voice keeps its length whatever its text",
       {scene("s1", "screen", 0, 12.04)},
       {clip("v1", "voiceover", 1, 11.2, {{"duration_source", "actual"}, {"text", "Hi."}})},
       {{"v1", "voice", 1, 11.2, 0, 11.2, 0, "2 characters at 11.0 chars/sec = 11.2s of speech"}}},
  };
  // In the last row the measured 11.2 s x 1.075 = 12.04 s, exactly the length of the screen, so
  // only the voice's start moves. Its reason still quotes the character count and rate, but the
  // seconds at the end are the measured ones.
  for (const auto& c : cases) EXPECT_EQ(fit(c.scenes, c.effects), c.expected) << c.name;
}

// Voices 0.005 s apart count as starting together: they join one cell and both move to 2.0, where
// the scene begins, instead of being laid end to end.
TEST(FitCells, VoicesStartingTogetherShareACursor) {
  json effects = {clip("pip", "talking_head_pip", 0, 3, {{"text", "Hello there."}}),
                  clip("vo", "voiceover", 0.005, 2, {{"text", "Hi."}})};
  auto cells = build_cells(json::array({scene("s", "screen", 2, 8)}), effects);
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(ids(cells[0].voices), (std::vector<std::string>{"pip", "vo"}));
  auto changes = fit_cells(cells);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[1].clip_id, "pip");
  EXPECT_EQ(changes[1].proposed_start, 2.0);
  EXPECT_EQ(changes[2].clip_id, "vo");
  EXPECT_EQ(changes[2].proposed_start, 2.0);
}

// The clips cover a voice the resolver knows, one it does not, and a clip that names no voice.
// Their stored durations of 5, 1 and 1 have no say, because none is marked as measured.
TEST(FitCells, TimingComesFromTheResolverOrTheFallback) {
  json effects = {clip("a", "voiceover", 0, 5, {{"text", "abcd"}, {"voice", "Fast"}}),
                  clip("b", "voiceover", 20, 1, {{"text", "abcd"}, {"voice", "Unknown"}}),
                  clip("c", "voiceover", 40, 1, {{"text", "abcd"}, {"speed", 0.8}})};
  std::vector<std::optional<std::string>> asked;
  FitOptions options;
  options.default_timing = VoiceTiming{0.5, 1};
  // Captures by reference and records each query, so the asked list must outlive the fit call.
  options.timing_for_voice = [&](const std::optional<std::string>& voice) -> std::optional<VoiceTiming> {
    asked.push_back(voice);
    if (voice == "Fast") return VoiceTiming{0.25, 3};
    return std::nullopt;
  };
  auto changes = fit(json::array(), effects, options);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].proposed_duration, 1.0);  // 4 x 0.25
  EXPECT_EQ(changes[0].reason, "4 characters at 4.0 chars/sec = 1.0s of speech");
  EXPECT_EQ(changes[1].proposed_duration, 2.0);  // the fallback, 4 x 0.5
  EXPECT_EQ(changes[2].proposed_duration, 2.5);  // 2.0 at speed 0.8
  // Each cell starts where the target of the one before ends.
  EXPECT_EQ(changes[1].proposed_start, 1.075);
  // The second cell's target is 2.0 x 1.075 = 2.15 s, and 1.075 + 2.15 = 3.225.
  EXPECT_EQ(changes[2].proposed_start, 3.225);
  // One lookup per clip, in timeline order. A clip without a voice still reaches the resolver, as
  // nullopt.
  EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"Fast", "Unknown", std::nullopt}));
}

// Fitting must be stable: once the proposals are written back into the input, a second run has
// nothing left to change. Rounded proposals therefore have to count as a match when they are read
// again, or the timeline would drift on each pass.
TEST(FitCells, AFittedTimelineProposesNothing) {
  json scenes = {scene("s1", "screen", 0, 8), scene("s2", "demo", 8, 7)};
  json effects = {clip("v1", "voiceover", 0, 10, {{"text", std::string(100, 'a')}}),
                  clip("v2", "voiceover", 9, 4, {{"text", "Short line."}})};
  auto changes = fit(scenes, effects);
  // With no proposals from the first run, the final check would hold without testing anything.
  ASSERT_FALSE(changes.empty());
  for (const auto& c : changes) {
    // Both visuals here are scenes, so a change outside the voice lane belongs in scenes. A visual
    // effect clip would have to be looked up in effects.
    json& lane = c.lane == "voice" ? effects : scenes;
    for (auto& o : lane)
      if (o["id"] == c.clip_id) o["start"] = c.proposed_start, o["duration"] = c.proposed_duration;
  }
  EXPECT_EQ(fit(scenes, effects), std::vector<CellChange>{});
}

// The voices are listed out of order, yet the cells come out by time. The blank scene, the
// composition with z_index 2 and the lower third end up in neither cell.
TEST(BuildCells, PlacesVisualsIntoCells) {
  // By position s2 (starting at 8) would join the first cell; its voice's name binds it to the second.
  json scenes = {scene("intro", "title", 0, 2), scene("s1", "screen", 2, 6), scene("gap", "blank", 8, 1),
                 scene("s2", "screen", 8, 8), scene("late", "screen", json(), 4)};
  json effects = {clip("s2-voiceover", "voiceover", 9, 4), clip("s1-voiceover", "voiceover", 3, 4),
                  clip("deco", "composition", 3, 2, {{"z_index", 2}}), clip("panel", "composition", 17, 3),
                  clip("lower", "lower_third", 4, 2)};
  auto cells = build_cells(scenes, effects);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(ids(cells[0].voices), std::vector<std::string>{"s1-voiceover"});
  EXPECT_EQ(ids(cells[0].visuals), (std::vector<std::string>{"intro", "s1"}));
  EXPECT_EQ(ids(cells[1].voices), std::vector<std::string>{"s2-voiceover"});
  EXPECT_EQ(ids(cells[1].visuals), (std::vector<std::string>{"s2", "late", "panel"}));
  // A scene without a start is a copy carrying its resolved start.
  EXPECT_EQ(cells[1].visuals[1].get()["start"], _resolve_starts(scenes).at("late"));
  EXPECT_FALSE(scenes[4].contains("start"));
  EXPECT_EQ(cells[0].start(), 0.0);
  // 8 for s2, 4 for late and 3 for panel.
  EXPECT_EQ(cells[1].visual_length(), 15.0);

  EXPECT_TRUE(build_cells(json::array(), json::array()).empty());
  auto voiceless = build_cells(json::array({scene("a", "screen", 0, 5)}), json::array());
  ASSERT_EQ(voiceless.size(), 1u);
  EXPECT_TRUE(voiceless[0].voices.empty());
}

// A lone clip that is not picture gives build_cells nothing to build, so an empty result marks it
// as rejected. In the rows without a lane key, z_index 0 and a track of 0, "0" or "" count as
// picture, while track "2" does not.
TEST(BuildCells, WhichEffectClipsArePicture) {
  struct Case {
    json clip;
    bool visual;
  };
  const Case cases[] = {
      {clip("a", "hyperframes", 0, 4), true},
      {clip("a", "composition", 0, 4, {{"lane", "visual"}, {"z_index", 5}}), true},  // a lane value decides
      {clip("a", "composition", 0, 4, {{"lane", "overlay"}}), false},
      {clip("a", "composition", 0, 4, {{"lane", nullptr}, {"z_index", 1}}), false},
      {clip("a", "composition", 0, 4, {{"z_index", 0}, {"track", "0"}}), true},
      {clip("a", "composition", 0, 4, {{"track", 0}}), true},
      {clip("a", "composition", 0, 4, {{"track", ""}}), true},
      {clip("a", "composition", 0, 4, {{"track", "2"}}), false},
      {clip("a", "lower_third", 0, 4), false},
  };
  for (const auto& c : cases) {
    auto cells = build_cells(json::array(), json::array({c.clip}));
    EXPECT_EQ(!cells.empty(), c.visual) << c.clip.dump();
  }
}

// Played length is the duration less both trims and stops at zero: 10 - 1 - 2 = 7, while 2 - 3
// gives 0. A negative or null trim takes nothing off, a numeric string is read as its number, and
// a missing duration plays for 0. Floors are 4 s for composition and hyperframes and 6 s in the
// other rows.
TEST(NarrationFit, OccupantReadings) {
  struct Case {
    json occupant;
    double played;
    double floor;
  };
  const Case cases[] = {
      {{{"type", " Demo "}, {"duration", 10}, {"trim_in", 1}, {"trim_out", 2}}, 7, 6},
      {{{"type", "capture"}, {"duration", 3}, {"trim_in", -1}, {"trim_out", nullptr}}, 3, 6},
      {{{"type", "screen"}, {"duration", 2}, {"trim_in", 3}}, 0, 6},
      {{{"kind", "composition"}, {"duration", "4.5"}}, 4.5, 4},
      {{{"kind", "hyperframes"}}, 0, 4},
      {{{"type", "talking_head"}, {"duration", 5}}, 5, 6},
      {{{"kind", "voiceover"}, {"duration", 5}}, 5, 6},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(played_length(c.occupant), c.played) << c.occupant.dump();
    EXPECT_DOUBLE_EQ(floor_for(c.occupant), c.floor) << c.occupant.dump();
  }
}

TEST(NarrationFit, CoveredSpansMergeWithinTolerance) {
  Cell cell;
  for (json v : {scene("a", "screen", 0, 10), scene("b", "screen", 10.005, 5), scene("c", "screen", 16, 2),
                 scene("d", "screen", 1, 0), scene("e", "screen", 2, 3)})
    cell.visuals.emplace_back(v);
  // a and b are 0.005 s apart and merge; c starts about a second later and stays separate. The
  // zero-length d adds no span, and e lies inside a.
  EXPECT_EQ(cell.covered_spans(), (std::vector<std::pair<double, double>>{{0, 15.005}, {16, 18}}));
  // Each visual is summed by itself, overlaps included: 10 + 5 + 2 + 0 + 3 = 20, against 17.005 s
  // of covered time.
  EXPECT_DOUBLE_EQ(cell.visual_length(), 20);
}

TEST(NarrationFit, ResolvedStartsFallBackToARunningSum) {
  json scenes = {scene("a", "screen", json(), 5), scene("b", "screen", json(), 3)};
  EXPECT_EQ(_resolve_starts(scenes), domain::timeline::compute_scene_starts(scenes));
  json bad = {scene("a", "screen", "soon", 5, {{"trim_in", 1}}), scene("b", "screen", json(), 3)};
  // The text start cannot be used, so starts come from summing played lengths: a plays 5 - 1 = 4 s
  // and b begins at 4.
  EXPECT_EQ(_resolve_starts(bad), (domain::timeline::SceneTimes{{"a", 0.0}, {"b", 4.0}}));
}

TEST(NarrationFit, NumbersRoundHalfEvenOnTheExactDouble) {
  // 2.75 and 0.25 are exact ties in binary and go to the even digit. The double nearest 0.05 lies
  // slightly above it, so that one rounds up.
  const std::pair<double, const char*> texts[] = {{2.75, "2.8"}, {0.25, "0.2"}, {1.804, "1.8"}, {0.05, "0.1"},
                                                  {10.96, "11.0"}, {4.0, "4.0"}};
  for (const auto& [x, text] : texts) EXPECT_EQ(detail::one_decimal(x), text) << x;
  EXPECT_EQ(detail::round3(1.0005), 1.0);  // no nudge before rounding, unlike the timeline math
  EXPECT_EQ(detail::round3(2.0625), 2.062);
}

// Whole objects are compared, so an added, renamed or dropped key fails just as a wrong value
// does.
TEST(NarrationFit, CellChangeDumpsExactlyItsKeys) {
  json out = base::dump(CellChange{"c", "visual", 1, 2, 3, 4, 0.5, "why"});
  EXPECT_EQ(out, (json{{"clip_id", "c"},
                       {"lane", "visual"},
                       {"current_start", 1.0},
                       {"current_duration", 2.0},
                       {"proposed_start", 3.0},
                       {"proposed_duration", 4.0},
                       {"tail_hold_seconds", 0.5},
                       {"reason", "why"}}));
}

}  // namespace
}  // namespace server::timing
