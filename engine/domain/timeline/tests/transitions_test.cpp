/*
 * Pins the path from a stored transition string to the crossfade that is played: parsing, the
 * automatic choice by segment types, the scene fields that feed both, and the final clamp. Most
 * cases sit in tables whose rows run under SCOPED_TRACE, so a failure names its input. One test
 * starts the installed ffmpeg, because the list of accepted names has to agree with that program
 * and not just with itself.
 */
#include "domain/timeline/transitions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/process.h"
#include "domain/timeline/errors.h"
#include "domain/timeline/internal.h"

namespace domain::timeline {
namespace {

using nlohmann::json;

TEST(ParseTransitionOverride, StringsToTransitions) {
  struct Case {
    std::optional<std::string> text;
    std::optional<Transition> expected;
  };
  // The seconds after "cut" are dropped, and an empty part after the colon means the default of
  // 0.4. A negative length comes through as written, since bounding it is the work of
  // clamp_crossfade. Lookup is case-sensitive: "Fade" matches no name and ends at "fade" through
  // the fallback.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"auto", std::nullopt},
      {"cut", Transition{"fade", 0.0}},
      {"cut:2", Transition{"fade", 0.0}},
      {" cut ", Transition{"fade", 0.0}},
      {"fade", Transition{"fade", 0.4}},
      {"crossfade:1.5", Transition{"fade", 1.5}},
      {" wipe : 0.8", Transition{"wipeleft", 0.8}},
      {"slide_left", Transition{"slideleft", 0.4}},
      {"zoom_in:0", Transition{"zoomin", 0.0}},
      {"film_burn:-1", Transition{"dissolve", -1.0}},
      {"fade:", Transition{"fade", 0.4}},
      // Plain xfade names pass through; anything else never reaches ffmpeg.
      {"circleopen:0.7", Transition{"circleopen", 0.7}},
      {"fade,drawtext=text=x", Transition{"fade", 0.4}},
      {"Fade", Transition{"fade", 0.4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(parse_transition_override(c.text), c.expected);
  }
  EXPECT_EQ(parse_transition_override(std::string("fade"), 1.2), (Transition{"fade", 1.2}));
}

// Every name let through must be one the installed ffmpeg accepts, or a
// project using it fails at assembly. One run: a tiny pair of colour sources
// per name, all joined by concat.
TEST(XfadeNames, InstalledFfmpegAcceptsEveryListedName) {
  // A machine without ffmpeg skips the test, as there is nothing to compare the list with.
  if (!base::which("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const auto& names = detail::xfade_transitions();
  std::string graph, joined;
  // Index i gives each pair its own labels, such as [a0], [b0] and [x0]. The fade runs from 0.1 to
  // 0.2 s, inside sources of 0.3 s, so a refusal can't stem from the timing.
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n = std::to_string(i);
    graph += "color=c=red:s=16x16:r=10:d=0.3[a" + n + "];color=c=blue:s=16x16:r=10:d=0.3[b" + n + "];[a" + n +
             "][b" + n + "]xfade=transition=" + std::string(names[i]) + ":duration=0.1:offset=0.1[x" + n + "];";
    joined += "[x" + n + "]";
    EXPECT_TRUE(is_xfade_transition(names[i])) << names[i];
  }
  // Every xfade output must be consumed, so concat takes them all and leaves one stream for the
  // null output. A single refused name makes the whole graph fail.
  graph += joined + "concat=n=" + std::to_string(names.size());
  base::ProcessResult r = base::run_process(
      {.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-filter_complex", graph, "-f", "null", "-"}},
      std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Names of newer ffmpeg releases are not let through.
  for (const char* newer : {"coverleft", "revealup", "hlwind", "custom"}) EXPECT_FALSE(is_xfade_transition(newer));
  // An unlisted name loses its effect but keeps its length.
  EXPECT_EQ(parse_transition_override(std::string("coverleft:0.5")), (Transition{"fade", 0.5}));
}

// C's strtod would read both "nan" and "0x1p3" as numbers, so the parser has to be stricter than
// that.
TEST(ParseTransitionOverride, UnreadableSecondsRaise) {
  EXPECT_THROW(parse_transition_override(std::string("fade:abc")), ValueError);
  EXPECT_THROW(parse_transition_override(std::string("fade:nan")), ValueError);
  EXPECT_THROW(parse_transition_override(std::string("fade:0x1p3")), ValueError);
}

TEST(TransitionFor, AutomaticRulesInOrder) {
  struct Case {
    const char* a;
    const char* b;
    double base;
    Transition expected;
  };
  // The rows for outro come first because that rule wins over the others and ignores the base
  // length: 1.0 and 0.4 both give 0.6. The other automatic lengths are minimums, so 0.4 rises to
  // 0.5 before a screen while 0.8 stays.
  const Case cases[] = {
      {"talking_head", "outro", 1.0, {"dissolve", 0.6}},
      {"outro", "screen", 0.4, {"dissolve", 0.6}},
      {"talking_head", "screen", 0.4, {"slideleft", 0.5}},
      {"talking_head", "demo", 0.8, {"slideleft", 0.8}},
      {"talking_head", "talking_head", 0.2, {"dissolve", 0.4}},
      {"talking_head", "talking_head", 0.7, {"dissolve", 0.7}},
      {"screen", "talking_head", 0.4, {"fade", 0.4}},
      {"clip", "custom", 0.3, {"fade", 0.3}},
      // The render's label of a blank scene plays as the editor's screen.
      {"screen", "blank", 0.4, {"slideleft", 0.5}},
      {"blank", "talking_head", 0.4, {"fade", 0.4}},
      {"blank", "outro", 0.4, {"dissolve", 0.6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " -> " + c.b);
    EXPECT_EQ(transition_for(c.a, c.b, c.base), c.expected);
  }
  // An override replaces the rule's length as well as its name: the base of 0.4 applies here, not
  // the outro's 0.6.
  EXPECT_EQ(transition_for("talking_head", "outro", 0.4, std::string("wipe")),
            (Transition{"wipeleft", 0.4}));
  EXPECT_EQ(transition_for("talking_head", "outro", 0.4, std::string("auto")),
            (Transition{"dissolve", 0.6}));
}

TEST(SceneFields, SegmentTypesDurationsAndOverrides) {
  EXPECT_EQ(segment_type(json{{"type", "media_card"}}), "clip");
  EXPECT_EQ(segment_type(json{{"type", "stat_card"}}), "screen");
  EXPECT_EQ(segment_type(json{{"type", "blank"}}), "screen");
  EXPECT_EQ(segment_type(json::object()), "screen");
  EXPECT_EQ(segment_type(json{{"type", "demo"}}), "demo");
  EXPECT_FALSE(is_segment_scene(json{{"type", "chapter_marker"}}));
  EXPECT_TRUE(is_segment_scene(json{{"type", "blank"}}));

  // 6 - 0.5 - 1 = 4.5. Below, numeric text is read as a number, negative trims count as 0, and
  // trims longer than the scene give 0, not a negative length.
  EXPECT_DOUBLE_EQ(scene_duration(json{{"duration", 6}, {"trim_in", 0.5}, {"trim_out", 1}}), 4.5);
  EXPECT_DOUBLE_EQ(scene_duration(json{{"duration", "7.5"}, {"trim_in", -2}}), 7.5);
  EXPECT_DOUBLE_EQ(scene_duration(json{{"duration", "soon"}}), 0.0);
  EXPECT_DOUBLE_EQ(scene_duration(json{{"duration", -3}}), 0.0);
  EXPECT_DOUBLE_EQ(scene_duration(json{{"duration", 1}, {"trim_in", 2}}), 0.0);
  EXPECT_DOUBLE_EQ(scene_duration(json{{"duration", nullptr}}), 0.0);

  json out_dissolve = {{"transition_out", "dissolve"}};
  EXPECT_EQ(boundary_override(out_dissolve, json{{"transition_in", "wipe"}}), "wipe");
  // "auto" on the incoming scene doesn't force the automatic rule; it gives way to the outgoing
  // scene's choice.
  EXPECT_EQ(boundary_override(out_dissolve, json{{"transition_in", "auto"}}), "dissolve");
  EXPECT_EQ(boundary_override(out_dissolve, json{{"transition_in", ""}}), "dissolve");
  EXPECT_EQ(boundary_override(json::object(), json::object()), std::nullopt);
}

TEST(ClampCrossfade, KeepsInsideBothNeighbours) {
  // 0.3 - 0.05 = 0.25 is the limit set by the left neighbour; in the next line the right one sets
  // it, 0.2 - 0.05 = 0.15.
  EXPECT_DOUBLE_EQ(clamp_crossfade(0.5, 0.3, 4.0), 0.25);
  EXPECT_DOUBLE_EQ(clamp_crossfade(0.5, 5.0, 0.2), 0.15);
  EXPECT_DOUBLE_EQ(clamp_crossfade(0.4, 10.0, 10.0), 0.4);
  EXPECT_DOUBLE_EQ(clamp_crossfade(0.4, 0.05, 10.0), MIN_TRANSITION);  // the floor wins
}

TEST(Round3, TimelineRounding) {
  // Both values are halves at the third decimal and must go up; rounding halves to even would give
  // 1.0 and 0.002.
  EXPECT_DOUBLE_EQ(base::round3(1.0005), 1.001);
  EXPECT_DOUBLE_EQ(base::round3(0.0025), 0.003);
}

}  // namespace
}  // namespace domain::timeline
