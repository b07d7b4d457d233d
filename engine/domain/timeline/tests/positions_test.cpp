/*
 * Checks where scenes land on the timeline and which transitions join them. A table of scene lists
 * runs through boundaries, starts, gaps and total length together, because these must agree on the
 * same crossfades. The later tests cover what depends on those places: fades at open edges,
 * clearing stale transitions on save, moving old gap fields to starts, and the adapters that must
 * give the render side the same timeline as the stored scenes.
 */
#include "domain/timeline/positions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/timeline/errors.h"
#include "domain/timeline/internal.h"

namespace domain::timeline {
namespace {

using nlohmann::json;
using detail::_boundary_overrides;
using detail::_legacy_compute_scene_starts;
using detail::_scene_timeline_dict;

// One scene list with the results expected from the four timeline functions.
struct TimelineCase {
  const char* name;
  const char* scenes;
  // Not all crossfades follow this value: at 1.0 the outro dissolve stays 0.6, and at 0.2 talking
  // heads still dissolve for 0.4.
  double base;
  // One entry per pair of neighbouring segments. Chapter markers are passed over, so a marker
  // between two scenes adds no boundary.
  std::vector<Transition> boundaries;
  // Must list every scene, markers too, since the number of entries is compared as well.
  std::vector<std::pair<std::string, double>> starts;
  std::vector<std::pair<std::string, double>> gaps;  // ids not listed have gap 0
  double length;
};

const TimelineCase kTimelines[] = {
    {"two talking heads dissolve",
     R"([{"id":"a","type":"talking_head","duration":5},{"id":"b","type":"talking_head","duration":4}])",
     0.4, {{"dissolve", 0.4}}, {{"a", 0}, {"b", 4.6}}, {}, 8.6},
    {"talking head into screen slides",
     R"([{"id":"a","type":"talking_head","duration":5},{"id":"b","type":"screen","duration":8}])",
     0.4, {{"slideleft", 0.5}}, {{"a", 0}, {"b", 4.5}}, {}, 12.5},
    {"talking head into demo slides",
     R"([{"id":"a","type":"talking_head","duration":5},{"id":"d","type":"demo","duration":12}])",
     0.4, {{"slideleft", 0.5}}, {{"a", 0}, {"d", 4.5}}, {}, 16.5},
    {"outro dissolve is fixed whatever the base",
     R"([{"id":"a","type":"screen","duration":5},{"id":"o","type":"outro","duration":6}])",
     1.0, {{"dissolve", 0.6}}, {{"a", 0}, {"o", 4.4}}, {}, 10.4},
    {"talking heads never dissolve shorter than 0.4",
     R"([{"id":"a","type":"talking_head","duration":5},{"id":"b","type":"talking_head","duration":4}])",
     0.2, {{"dissolve", 0.4}}, {{"a", 0}, {"b", 4.6}}, {}, 8.6},
    {"media card into talking head fades",
     R"([{"id":"a","type":"media_card","duration":5},{"id":"b","type":"talking_head","duration":4}])",
     0.4, {{"fade", 0.4}}, {{"a", 0}, {"b", 4.6}}, {}, 8.6},
    {"short screen clamps the crossfade",
     R"([{"id":"a","type":"screen","duration":0.3},{"id":"b","type":"title_card","duration":4}])",
     0.4, {{"slideleft", 0.25}}, {{"a", 0}, {"b", 0.05}}, {}, 4.05},
    {"cut joins without overlap or clamp",
     R"([{"id":"a","type":"screen","duration":5,"transition_out":"cut"},{"id":"b","type":"screen","duration":4}])",
     0.4, {{"fade", 0.0}}, {{"a", 0}, {"b", 5}}, {}, 9},
    {"transition_in wins over transition_out",
     R"([{"id":"a","type":"talking_head","duration":5,"transition_out":"dissolve"},
         {"id":"b","type":"talking_head","duration":4,"transition_in":"wipe"}])",
     0.4, {{"wipeleft", 0.4}}, {{"a", 0}, {"b", 4.6}}, {}, 8.6},
    {"transition_in auto defers to transition_out with seconds",
     R"([{"id":"a","type":"talking_head","duration":5,"transition_out":"dissolve:1"},
         {"id":"b","type":"talking_head","duration":4,"transition_in":"auto"}])",
     0.4, {{"dissolve", 1.0}}, {{"a", 0}, {"b", 4}}, {}, 8},
    {"authored start before touching is raised",
     R"([{"id":"a","type":"talking_head","duration":5},{"id":"b","type":"talking_head","duration":4,"start":2.0}])",
     0.4, {{"dissolve", 0.4}}, {{"a", 0}, {"b", 4.6}}, {}, 8.6},
    {"authored start leaves a gap and moves later scenes",
     R"([{"id":"a","type":"talking_head","duration":5},{"id":"b","type":"talking_head","duration":4,"start":10},
         {"id":"c","type":"talking_head","duration":3}])",
     0.4, {{"dissolve", 0.4}, {"dissolve", 0.4}}, {{"a", 0}, {"b", 10}, {"c", 13.6}}, {{"b", 5.4}}, 16.6},
    {"first scene authored start",
     R"([{"id":"a","type":"screen","duration":5,"start":1.5},{"id":"b","type":"screen","duration":3}])",
     0.4, {{"slideleft", 0.5}}, {{"a", 1.5}, {"b", 6}}, {{"a", 1.5}}, 9},
    {"negative first start is raised to 0",
     R"([{"id":"a","type":"screen","duration":5,"start":-3}])", 0.4, {}, {{"a", 0}}, {}, 5},
    {"chapter markers take the next start or the end",
     R"([{"id":"m0","type":"chapter_marker","title":"Intro"},{"id":"a","type":"talking_head","duration":5},
         {"id":"m1","type":"chapter_marker"},{"id":"b","type":"screen","duration":8},
         {"id":"m2","type":"chapter_marker","duration":3}])",
     0.4, {{"slideleft", 0.5}}, {{"m0", 0}, {"a", 0}, {"m1", 4.5}, {"b", 4.5}, {"m2", 12.5}}, {}, 12.5},
    {"a marker before a gap has no gap of its own",
     R"([{"id":"a","type":"talking_head","duration":5},{"id":"m","type":"chapter_marker","title":"Part 2"},
         {"id":"b","type":"talking_head","duration":4,"start":10}])",
     0.4, {{"dissolve", 0.4}}, {{"a", 0}, {"m", 10}, {"b", 10}}, {{"b", 5.4}}, 14},
    {"a marker before a first scene that starts late",
     R"([{"id":"m","type":"chapter_marker","title":"Intro"},{"id":"a","type":"screen","duration":5,"start":1.5}])",
     0.4, {}, {{"m", 1.5}, {"a", 1.5}}, {{"a", 1.5}}, 6.5},
    {"trims shorten scenes and the clamp sees trimmed lengths",
     R"([{"id":"a","type":"talking_head","duration":6,"trim_in":0.5,"trim_out":0.5},
         {"id":"b","type":"talking_head","duration":0.4,"trim_in":0.1}])",
     0.4, {{"dissolve", 0.25}}, {{"a", 0}, {"b", 4.75}}, {}, 5.05},
    {"locked scene keeps its authored start",
     R"([{"id":"a","type":"screen","duration":4},{"id":"b","type":"screen","duration":3,"start":6,"locked":true}])",
     0.4, {{"slideleft", 0.5}}, {{"a", 0}, {"b", 6}}, {{"b", 2.5}}, 9},
    {"cut then a gap",
     R"([{"id":"a","type":"screen","duration":4,"transition_out":"cut"},{"id":"b","type":"blank","duration":2,"start":6}])",
     0.4, {{"fade", 0.0}}, {{"a", 0}, {"b", 6}}, {{"b", 2}}, 8},
    {"talking head, screen, talking head, outro",
     R"([{"id":"a","type":"talking_head","duration":5},{"id":"b","type":"screen","duration":8},
         {"id":"c","type":"talking_head","duration":4},{"id":"o","type":"outro","duration":6}])",
     0.4, {{"slideleft", 0.5}, {"fade", 0.4}, {"dissolve", 0.6}},
     {{"a", 0}, {"b", 4.5}, {"c", 12.1}, {"o", 15.5}}, {}, 21.5},
    {"unreadable durations count as 0",
     R"([{"id":"a","type":"screen","duration":"long"},{"id":"b","type":"screen","duration":2}])",
     0.4, {{"slideleft", 0.05}}, {{"a", 0}, {"b", 0}}, {}, 2},
    {"no scenes", "[]", 0.4, {}, {}, {}, 0},
};

TEST(Timeline, TableOfTimelines) {
  for (const auto& c : kTimelines) {
    SCOPED_TRACE(c.name);
    json scenes = json::parse(c.scenes);
    std::vector<Transition> boundaries = boundary_transitions(scenes, c.base);
    // Stops the test on a mismatch, because the loop below indexes both lists.
    ASSERT_EQ(boundaries.size(), c.boundaries.size());
    for (size_t i = 0; i < boundaries.size(); ++i) {
      EXPECT_EQ(boundaries[i].name, c.boundaries[i].name);
      // Clamped values come from a subtraction and may miss the written decimal by a rounding
      // error.
      EXPECT_NEAR(boundaries[i].seconds, c.boundaries[i].seconds, 1e-12);
    }
    SceneTimes starts = compute_scene_starts(scenes, c.base);
    EXPECT_EQ(starts.size(), c.starts.size());
    // Together with the equal sizes this rules out extra ids; at() throws for a missing one.
    for (const auto& [id, start] : c.starts) EXPECT_DOUBLE_EQ(starts.at(id), start) << id;
    SceneTimes gaps = resolved_gaps(scenes, c.base);
    // Scenes without a gap are present too, with 0, so the count matches the starts and not the
    // listed gaps.
    EXPECT_EQ(gaps.size(), c.starts.size());
    for (const auto& [id, start] : c.starts) {
      double expected = 0.0;
      for (const auto& [gid, g] : c.gaps)
        if (gid == id) expected = g;
      EXPECT_NEAR(gaps.at(id), expected, 1e-9) << id;
    }
    // The end of the segments counts, not of markers: a trailing marker with duration 3 still
    // leaves 12.5.
    EXPECT_DOUBLE_EQ(timeline_duration(scenes, c.base), c.length);
  }
}

TEST(Timeline, UnreadableAuthoredStartRaises) {
  json scenes = R"([{"id":"a","type":"screen","duration":5},{"id":"b","type":"screen","start":"soon"}])"_json;
  // A start that can't be read is an error, while the table shows an unreadable duration counting
  // as 0.
  EXPECT_THROW(compute_scene_starts(scenes), ValueError);
  json bad_transition = R"([{"id":"a","duration":5,"transition_out":"fade:x"},{"id":"b","duration":5}])"_json;
  // The part after the colon must be a number of seconds, so this fails when the boundaries are
  // computed.
  EXPECT_THROW(boundary_transitions(bad_transition), ValueError);
  // A numeric text is a number, as the stored form has always allowed.
  json text_start = R"([{"id":"a","type":"screen","duration":5,"start":" 2.5 "}])"_json;
  // The blanks around the number are accepted as well.
  EXPECT_DOUBLE_EQ(compute_scene_starts(text_start).at("a"), 2.5);
}

TEST(EdgeFadeWindows, OuterEdgesAndRealGapsOnly) {
  json scenes = R"([
    {"id":"a","type":"screen","duration":5,"transition_in":"fade","gap_fade_out":"fade"},
    {"id":"b","type":"screen","duration":4,"start":8,"gap_fade_in":"dissolve:0.6","gap_fade_out":"wipe"},
    {"id":"c","type":"screen","duration":0.3,"gap_fade_in":"fade","transition_out":"dissolve:1"}
  ])"_json;
  // b follows a real gap; c touches b (slideleft clamped to 0.25), so b's
  // gap_fade_out and c's gap_fade_in play nowhere.
  std::vector<EdgeWindow> expected = {
      {0.0, "in", 0.4, "fade"},
      {11.75, "out", 0.3, "dissolve"},
      {4.6, "out", 0.4, "fade"},
      {8.0, "in", 0.6, "dissolve"},
  };
  // The outer edges come first and the gap edges after them, so the list is not in time order. c
  // runs from 12 - 0.25 = 11.75 to 12.05, and its 1 s dissolve is cut to its 0.3 s length. a ends
  // at 5, so its fade out begins at 4.6; b starts at 8 after the gap and fades in there.
  EXPECT_EQ(edge_fade_windows(scenes), expected);

  json single = R"([{"id":"a","type":"screen","duration":3,"transition_in":"fade:5","transition_out":"cut"}])"_json;
  // A fade longer than the scene is cut to the scene's 3 s, and a cut gives no window.
  EXPECT_EQ(edge_fade_windows(single), (std::vector<EdgeWindow>{{0.0, "in", 3.0, "fade"}}));
  json both = R"([{"id":"a","type":"screen","duration":3,"transition_in":"fade","transition_out":"fade:1"}])"_json;
  // A fade out is placed back from the scene's end: 3 - 1 = 2.0. Without seconds the default 0.4
  // applies.
  EXPECT_EQ(edge_fade_windows(both),
            (std::vector<EdgeWindow>{{0.0, "in", 0.4, "fade"}, {2.0, "out", 1.0, "fade"}}));
  EXPECT_TRUE(edge_fade_windows(json::array()).empty());
}

TEST(TransitionConflicts, StaleTransitionInIsClearedOnSave) {
  // The scenes as last saved, keyed by id. What counts as edited is found by comparing against
  // these.
  json previous = R"({
    "a": {"id":"a","transition_out":"fade"},
    "b": {"id":"b","transition_in":"dissolve"}
  })"_json;
  struct Case {
    const char* name;
    const char* scenes;
    bool changed;
    // What b holds afterwards. A cleared value is stored as null and the key stays, which the at()
    // below relies on.
    json b_in;
  };
  // transition_in wins over transition_out at a boundary, so an old one on b would hide a new
  // choice on a. It is cleared when the scene side before b has changed and b's own value has not.
  // A changed value on b is a choice of its own and stays.
  const Case cases[] = {
      {"out edited, in unchanged: in cleared",
       R"([{"id":"a","transition_out":"wipe"},{"id":"b","transition_in":"dissolve"}])", true, nullptr},
      {"both edited: both kept",
       R"([{"id":"a","transition_out":"wipe"},{"id":"b","transition_in":"zoom_in"}])", false, "zoom_in"},
      {"nothing edited: kept",
       R"([{"id":"a","transition_out":"fade"},{"id":"b","transition_in":"dissolve"}])", false, "dissolve"},
      {"new scene inserted before b: cleared",
       R"([{"id":"a","transition_out":"fade"},{"id":"n"},{"id":"b","transition_in":"dissolve"}])", true, nullptr},
      {"chapter marker between is skipped",
       R"([{"id":"a","transition_out":"wipe"},{"id":"m","type":"chapter_marker"},{"id":"b","transition_in":"dissolve"}])",
       true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenes = json::parse(c.scenes);
    EXPECT_EQ(resolve_boundary_transition_conflicts(scenes, previous), c.changed);
    // b is the last scene in every case, whatever was put before it.
    EXPECT_EQ(scenes.back().at("transition_in"), c.b_in);
  }
  // A new later scene keeps its authored transition_in.
  json fresh = R"([{"id":"a","transition_out":"wipe"},{"id":"z","transition_in":"dissolve","gap_fade_in":"fade"}])"_json;
  // z is not among the previous scenes, so its transition_in can't be stale and nothing changes.
  EXPECT_FALSE(resolve_boundary_transition_conflicts(fresh, previous));
  EXPECT_EQ(fresh[1]["gap_fade_in"], "fade");
}

TEST(LegacyMigration, GapsBecomeStartsAtTheSamePlaces) {
  json scenes = R"([{"id":"a","type":"talking_head","duration":5,"gap_before":0},
                    {"id":"b","type":"talking_head","duration":4,"gap_before":2.0}])"_json;
  // The gap adds to the natural start: 5 - 0.4 + 2.0 = 6.6. A gap of 0 still gets a written start.
  EXPECT_TRUE(migrate_legacy_scene_positions(scenes));
  EXPECT_DOUBLE_EQ(scenes[0]["start"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(scenes[1]["start"].get<double>(), 6.6);
  // A second run must find nothing left to convert, so it can be repeated on the same project.
  EXPECT_FALSE(migrate_legacy_scene_positions(scenes));

  json mixed = R"([{"id":"a","type":"talking_head","duration":5},
                   {"id":"b","type":"talking_head","duration":4,"gap_before":1},
                   {"id":"m","type":"chapter_marker","gap_before":3},
                   {"id":"c","type":"talking_head","duration":3},
                   {"id":"d","type":"talking_head","duration":3,"gap_before":"?"}])"_json;
  json before = mixed;
  // Taken before the migration, which rewrites the scenes in place and would leave no old layout
  // to compare with.
  SceneTimes legacy_starts = _legacy_compute_scene_starts(mixed);
  EXPECT_TRUE(migrate_legacy_scene_positions(mixed));
  EXPECT_FALSE(mixed[0].contains("start"));
  // The natural start 4.6 plus the gap of 1.
  EXPECT_DOUBLE_EQ(mixed[1]["start"].get<double>(), 5.6);
  EXPECT_FALSE(mixed[2].contains("start"));  // markers take no start
  // A scene without a gap field gets no start and goes on following the scene before it.
  EXPECT_FALSE(mixed[3].contains("start"));
  // b ends at 9.6, c runs from 9.2 to 12.2, and the 0.4 s dissolve puts d at 11.8. Having the
  // field is enough for a start to be written, even when its value can't be read.
  EXPECT_DOUBLE_EQ(mixed[4]["start"].get<double>(), 11.8);  // unreadable gap counts as 0
  // The current fold puts every scene where the legacy fold had it.
  SceneTimes now = compute_scene_starts(mixed);
  for (const auto& [id, start] : legacy_starts) EXPECT_DOUBLE_EQ(now.at(id), start) << id;
}

TEST(RenderAdapters, StoredTypeGivesTheEditorsTimeline) {
  json stored = R"([{"id":"a","type":"talking_head","duration":5,"trim_out":0.5,"gap_fade_in":"fade"},
                    {"id":"m","type":"chapter_marker","title":"Part 2"},
                    {"id":"b","type":"talking_head","duration":4,"start":9}])"_json;
  // Render records carry no type of their own.
  json records = R"([{"id":"a","duration":5,"trim_out":0.5,"transition_in":null},
                     {"id":"m"},
                     {"id":"b","duration":4,"start":9}])"_json;
  json typed = json::array(), untyped = json::array();
  // Types are matched to records by position, so both lists must keep the same scene order.
  for (size_t i = 0; i < records.size(); ++i) {
    typed.push_back(_scene_timeline_dict(records[i], stored[i]["type"].get<std::string>()));
    untyped.push_back(_scene_timeline_dict(records[i]));
  }
  // The whole object is compared: the type is added, and the null transition_in is left out
  // instead of being copied.
  EXPECT_EQ(typed[0], (json{{"id", "a"}, {"type", "talking_head"}, {"duration", 5}, {"trim_out", 0.5}}));
  // These three comparisons are the purpose of the adapter: with the stored type, rendering and
  // editing get equal boundaries, starts and gaps.
  EXPECT_EQ(boundary_transitions(typed), boundary_transitions(stored));
  EXPECT_EQ(compute_scene_starts(typed), compute_scene_starts(stored));
  EXPECT_EQ(resolved_gaps(typed), resolved_gaps(stored));
  // Without the type the marker became a segment and the boundary a slide.
  EXPECT_NE(boundary_transitions(untyped), boundary_transitions(stored));

  // When no type is passed in, the record's "kind" takes its place.
  EXPECT_EQ(_scene_timeline_dict(json{{"id", "k"}, {"kind", "clip"}})["type"], "clip");
  // The gap fade is not carried over, though the stored scene has one.
  EXPECT_FALSE(_scene_timeline_dict(stored[0]).contains("gap_fade_in"));
}

TEST(RenderAdapters, BoundaryOverridesFromSegmentLists) {
  using Opt = std::optional<std::string>;
  // The first list holds the segments' outgoing transitions, the second their incoming ones.
  // Boundary 0 takes the incoming "wipe" of segment 1; segment 2 has no incoming entry, so
  // boundary 1 falls back to the outgoing "cut" of segment 1. "x" and the last "fade" lie at the
  // outer edges and join nothing.
  auto overrides = _boundary_overrides({std::nullopt, Opt("cut"), Opt("fade")}, {Opt("x"), Opt("wipe")});
  ASSERT_TRUE(overrides);
  EXPECT_EQ(*overrides, (std::vector<Opt>{Opt("wipe"), Opt("cut")}));
  // A single segment has no boundary, which gives no list at all instead of an empty one.
  EXPECT_EQ(_boundary_overrides({Opt("fade")}, {}), std::nullopt);
  // An incoming "auto" counts as unset, so the outgoing "dissolve" applies, the same rule as for
  // stored scenes.
  auto auto_in = _boundary_overrides({Opt("dissolve"), std::nullopt}, {std::nullopt, Opt("auto")});
  EXPECT_EQ(*auto_in, (std::vector<Opt>{Opt("dissolve")}));
}

}  // namespace
}  // namespace domain::timeline
