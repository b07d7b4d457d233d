/*
 * Checks what is reported and proposed when the voice and the picture of a cell do not match.
 * Scenes and clips are built as JSON and grouped by build_cells, and the same cells then go to
 * separate finders: some look for stretches of voice without picture and for visuals that can be
 * held longer, others treat cells whose picture cannot give way, where the voice needs a new speed
 * or new text. The voice builder marks its duration as measured, so that number is the speech
 * length. The speed helpers and record dumps are covered at the end.
 */
#include "server/timing/narration_repairs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/record.h"

namespace server::timing {
namespace {

using nlohmann::json;

json visual(const std::string& id, double start, double duration, json extra = json::object()) {
  json v = {{"id", id}, {"type", "screen"}, {"start", start}, {"duration", duration}};
  v.update(extra);
  return v;
}

// The text has no influence on the length here. Its outer spaces are there so that the rewrite
// tests can see them trimmed.
json voice(const std::string& id, double start, double duration, json extra = json::object()) {
  json v = {{"id", id},     {"kind", "voiceover"}, {"start", start}, {"duration", duration}, {"duration_source", "actual"},
            {"text", "  Some words.  "}};
  v.update(extra);
  return v;
}

std::vector<Cell> cells_of(const json& scenes, const json& effects) { return build_cells(scenes, effects); }

// Has to be a std::string: the tables join it to a literal with +, which two plain literals would
// not allow.
const std::string kFixReason = "s so the voice above is not left playing over black";

// The three results are independent of each other. In the first row the voice crosses a hole from
// 10 to 14, but its 20 s are less than the 22 s of visuals in total, so there is a gap and a fix
// but no violation.
TEST(CoverageRepairs, GapsFixesAndViolations) {
  struct Case {
    const char* name;
    json scenes;
    json effects;
    std::vector<CoverageGap> gaps;
    // Empty when nothing before the hole can be held, because the voice starts ahead of the first
    // visual or the visual there is fixed. The gap is reported all the same.
    std::vector<CellChange> fixes;
    std::vector<ContractViolation> violations;
  };
  // A hole between visuals is closed by stretching the earlier one to the start of the next, from
  // 10 to 14. At the end of the cell the length becomes speech x 1.075 instead: 12 x 1.075 = 12.9,
  // so 2.9 s are added to the existing hold of 0.5 and it becomes 3.4.
  const Case cases[] = {
      {"a hole between two visuals",
       {visual("a", 0, 10), visual("b", 14, 12)},
       {voice("v", 0, 20)},
       {{"v", 10, 14, 4, {"a", "b"}, "4.0s of this voice plays over black (uncovered from 10.0s to 14.0s)"}},
       {{"a", "visual", 0, 10, 0, 14, 4, "hold the last frame for 4.0" + kFixReason}},
       {}},
      {"the voice outruns the only visual",
       {visual("a", 0, 10, {{"tail_hold_seconds", 0.5}})},
       {voice("v", 0, 12)},
       {{"v", 10, 12, 2, {"a"}, "2.0s of this voice plays over black (uncovered from 10.0s to 12.0s)"}},
       {{"a", "visual", 0, 10, 0, 12.9, 3.4, "hold the last frame for 2.9" + kFixReason}},
       {{"v", {"a"}, 12, 10, 2, "voice overruns its visuals by 2.0s (12.0s of speech over 10.0s of picture)"}}},
      {"the voice starts before its visuals",
       {visual("a", 1, 10)},
       {voice("v", 0, 9)},
       {{"v", 0, 1, 1, {"a"}, "1.0s of this voice plays over black (uncovered from 0.0s to 1.0s)"}},
       {},
       {}},
      {"the visual before the hole is fixed",
       {visual("a", 0, 10, {{"duration_anchor", "fixed"}}), visual("b", 14, 12)},
       {voice("v", 0, 20)},
       {{"v", 10, 14, 4, {"a", "b"}, "4.0s of this voice plays over black (uncovered from 10.0s to 14.0s)"}},
       {},
       {}},
      {"touching spans and a sub-frame hole are covered",
       {visual("a", 0, 10), visual("b", 10.005, 10), visual("c", 20.03, 9.97)},
       {voice("v", 0, 30)},
       {},
       {},
       {}},
      {"an overrun below a frame is no violation",
       {visual("a", 0, 10)},
       {voice("v", 0, 10.02)},
       {},
       {},
       {}},
      {"an overrun above a frame is one",
       {visual("a", 0, 10)},
       {voice("v", 0, 10.05)},
       {{"v", 10, 10.05, 0.05, {"a"}, "0.1s of this voice plays over black (uncovered from 10.0s to 10.1s)"}},
       {{"a", "visual", 0, 10, 0, 10.804, 0.804, "hold the last frame for 0.8" + kFixReason}},
       {{"v", {"a"}, 10.05, 10, 0.05, "voice overruns its visuals by 0.1s (10.1s of speech over 10.0s of picture)"}}},
  };
  // Shortfalls of 0.02, 0.025 and 0.03 s go unreported in these rows, whereas 0.05 s counts both
  // as a gap and as a violation.
  for (const auto& c : cases) {
    auto cells = cells_of(c.scenes, c.effects);
    EXPECT_EQ(find_coverage_gaps(cells), c.gaps) << c.name;
    EXPECT_EQ(propose_coverage_fixes(cells), c.fixes) << c.name;
    EXPECT_EQ(find_violations(cells), c.violations) << c.name;
  }
}

TEST(CoverageRepairs, AVoiceWithoutPictureIsWhollyUncovered) {
  auto cells = cells_of(json::array(), json::array({voice("v", 2, 3)}));
  EXPECT_EQ(find_coverage_gaps(cells),
            (std::vector<CoverageGap>{{"v", 2, 5, 3, {}, "3.0s of this voice plays over black (uncovered from 2.0s to 5.0s)"}}));
  // Without a visual there is no frame to hold, and the overrun check stays silent too, so the gap
  // is the only report on this voice.
  EXPECT_TRUE(propose_coverage_fixes(cells).empty());
  EXPECT_TRUE(find_violations(cells).empty());
}

// The speech has to suit a picture of fixed length: 10 / 1.075 = 9.302 s. A 10 s take needs a
// speed of about 1.075, which becomes 1.07 and gives 10 / 1.07 = 9.346 s. A 12 s take would still
// last 10.9 s at the top speed of 1.1, so new text is requested instead.
TEST(LockedCellRepairs, SpeedFirstThenRewrite) {
  json fixed = json::array({visual("fx", 0, 10, {{"duration_anchor", "fixed"}})});
  struct Case {
    const char* name;
    json scenes;
    json voice;
    std::vector<SpeedChange> speed_fixes;
    std::vector<RewriteRequest> rewrites;
  };
  // Two visuals on their 6 s floors make 12 s: 12 / 1.075 = 11.163, and 12.2 / 11.163 rounds to
  // 1.09. The voice with blank text is too long as well, but there are no words to rewrite, so it
  // yields nothing.
  const Case cases[] = {
      {"a band speed lands the speech in the tail band", fixed, voice("v", 0, 10), {{"v", 1.0, 1.07, 10.0, 9.346}}, {}},
      {"too long even at the fastest band speed", fixed, voice("v", 0, 12, {{"voice", "Narrator"}}), {},
       {{"v", "Some words.", "Narrator", 1.0, 10, 12, 9.302, "shrink"}}},
      {"too short even at the slowest band speed", fixed, voice("v", 0, 5, {{"speed", 1.25}}), {},
       {{"v", "Some words.", std::nullopt, 1.25, 10, 5, 9.302, "expand"}}},
      {"already in band", fixed, voice("v", 0, 9.3), {}, {}},
      {"visuals on their floors are locked too",
       json::array({visual("a", 0, 6), visual("b", 6, 6)}),
       voice("v", 0, 12.2),
       {{"v", 1.0, 1.09, 12.2, 11.193}},
       {}},
      {"a cell that is not locked", json::array({visual("a", 0, 20)}), voice("v", 0, 5), {}, {}},
      {"a voice without text", fixed, voice("v", 0, 12, {{"text", "   "}}), {}, {}},
  };
  for (const auto& c : cases) {
    auto cells = cells_of(c.scenes, json::array({c.voice}));
    EXPECT_EQ(find_speed_fixes(cells), c.speed_fixes) << c.name;
    EXPECT_EQ(find_rewrite_debt(cells), c.rewrites) << c.name;
  }
}

TEST(LockedCellRepairs, EstimatedSpeechUsesTheResolvedTiming) {
  // 100 characters: 9.12 s by default (in band of a fixed 10 s visual), 12 s at 0.12 s per character.
  json v = {{"id", "v"}, {"kind", "voiceover"}, {"start", 0}, {"duration", 1}, {"text", std::string(100, 'a')},
            {"voice", "slow"}};
  auto cells = cells_of(json::array({visual("fx", 0, 10, {{"duration_anchor", "fixed"}})}), json::array({v}));
  EXPECT_TRUE(find_rewrite_debt(cells).empty());
  FitOptions slow;
  slow.timing_for_voice = [](const std::optional<std::string>&) { return VoiceTiming{0.12, 5}; };
  // Moves the target from 10 / 1.075 = 9.302 to 10 / 1.1 = 9.091.
  slow.tail = 0.1;
  auto rewrites = find_rewrite_debt(cells, slow);
  ASSERT_EQ(rewrites.size(), 1u);
  EXPECT_EQ(rewrites[0].speech_seconds, 12.0);
  EXPECT_EQ(rewrites[0].target_speech_seconds, 9.091);  // the caller's tail
}

// The result is speech x current speed / target, held between 0.9 and 1.1 and rounded to two
// decimals, so 10 x 1.3 / 12 = 1.083 becomes 1.08. Speech at or below zero, or a target of zero,
// gives nullopt.
TEST(SpeedToFill, ClampsIntoTheVoiceBand) {
  struct Case {
    double speech;
    std::optional<double> speed;
    double target;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {10, 1.0, 10 / 1.075, 1.07}, {10, std::nullopt, 10, 1.0}, {20, 1.0, 10, 1.1}, {5, 1.0, 10, 0.9},
      {10, 2.0, 12, 1.08},  // the given speed is clamped to 1.3 first
      {0, 1.0, 5, std::nullopt},   {5, 1.0, 0, std::nullopt}, {-1, 1.0, 5, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(speed_to_fill(c.speech, c.speed, c.target), c.expected) << c.speech;
}

TEST(SeededVoiceSpeed, FixedByProjectAndClip) {
  // The literal results reveal a change in how the ids are turned into a speed, which would give
  // existing clips a different one. Calling twice and comparing could not show that.
  EXPECT_EQ(seeded_voice_speed("abc", "clip-7"), 0.98);
  EXPECT_EQ(seeded_voice_speed("abc", "intro"), 1.1);
  EXPECT_EQ(seeded_voice_speed("abc", "clip-7"), seeded_voice_speed("abc", "clip-7"));
}

TEST(RepairRecords, DumpExactlyTheirKeys) {
  EXPECT_EQ(base::dump(CoverageGap{"v", 1, 2, 1, {"a"}, "r"}),
            (json{{"voice_id", "v"}, {"gap_start", 1.0}, {"gap_end", 2.0}, {"uncovered_seconds", 1.0},
                  {"visual_ids", {"a"}}, {"reason", "r"}}));
  EXPECT_EQ(base::dump(ContractViolation{"v", {"a", "b"}, 3, 2, 1, "r"}),
            (json{{"voice_id", "v"}, {"visual_ids", {"a", "b"}}, {"voice_seconds", 3.0}, {"visual_seconds", 2.0},
                  {"overrun_seconds", 1.0}, {"reason", "r"}}));
  EXPECT_EQ(base::dump(SpeedChange{"v", 1, 1.1, 2, 1.8}),
            (json{{"clip_id", "v"}, {"current_speed", 1.0}, {"proposed_speed", 1.1}, {"speech_seconds", 2.0},
                  {"proposed_speech_seconds", 1.8}}));
  // A request without a voice keeps the key and writes null, so the set of keys does not depend on
  // the data.
  EXPECT_EQ(base::dump(RewriteRequest{"v", "t", std::nullopt, 1, 10, 12, 9.302, "shrink"}),
            (json{{"clip_id", "v"}, {"text", "t"}, {"voice", nullptr}, {"speed", 1.0}, {"visual_seconds", 10.0},
                  {"speech_seconds", 12.0}, {"target_speech_seconds", 9.302}, {"mode", "shrink"}}));
}

}  // namespace
}  // namespace server::timing
