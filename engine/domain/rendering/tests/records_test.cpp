/*
 * Pins down the value types that describe a render: how a cache decision follows from a status
 * word and validity flags, how enums become text and JSON, and which records refuse to be built.
 * The decision tests call CacheDecision::resolve and derive the expected byte and work figures
 * from the expected state. The record tests build targets into requests and outcomes, and compare
 * the full error text, so rewording a message fails them. The last test joins the pieces: targets
 * and a request make a plan, and a result is accepted only when its outcomes match that plan.
 */
#include "domain/rendering/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/record.h"

namespace domain::rendering {
namespace {

using S = CacheDecisionState;

// One row of the table: four inputs of resolve, then the state, code and sentence expected.
// claim_valid has three values, because an absent claim leads elsewhere than a false one.
struct DecisionCase {
  const char* status;
  bool artifact_valid;
  std::optional<bool> claim_valid;
  bool dependency_changed;
  S state;
  const char* reason_code;
  const char* reason;
};

TEST(CacheDecisionResolve, FollowsTheDecisionTable) {
  // The flags matter only under some status words. With "cached", a false claim wins, then a false
  // artifact, and otherwise the state stays cached. With "invalid", the claim picks the reason:
  // false gives claim_invalid, while true or absent gives artifact_invalid even if artifact_valid
  // is true. With "stale", dependency_changed picks between two reasons. A word outside the list
  // ends as missing although both flags are good.
  const DecisionCase cases[] = {
      {"cached", true, false, false, S::invalid, "claim_invalid", "Cache claim is empty or invalid."},
      // The claim is judged before the artifact.
      {"cached", false, false, false, S::invalid, "claim_invalid", "Cache claim is empty or invalid."},
      {"cached", false, true, false, S::invalid, "artifact_invalid",
       "Artifact exists but is empty or incomplete."},
      {"cached", false, std::nullopt, false, S::invalid, "artifact_invalid",
       "Artifact exists but is empty or incomplete."},
      {"cached", true, true, false, S::cached, "exact_match",
       "Validated artifact matches current inputs."},
      // Not inspected is not false.
      {"cached", true, std::nullopt, false, S::cached, "exact_match",
       "Validated artifact matches current inputs."},
      {"stale", true, std::nullopt, true, S::stale, "dependency_changed",
       "Artifact exists but a dependency no longer matches."},
      {"stale", false, false, false, S::stale, "input_changed",
       "Artifact exists but inputs no longer match."},
      {"invalid", true, false, false, S::invalid, "claim_invalid", "Cache claim is empty or invalid."},
      {"invalid", true, std::nullopt, false, S::invalid, "artifact_invalid",
       "Artifact exists but is empty or incomplete."},
      {"invalid", true, true, false, S::invalid, "artifact_invalid",
       "Artifact exists but is empty or incomplete."},
      {"blocked", true, false, true, S::blocked, "dependency_blocked",
       "A required dependency prevents this node from running."},
      {"unknown", true, std::nullopt, false, S::unknown, "legacy_unverified",
       "Cache ownership or freshness could not be verified."},
      {"not_applicable", false, false, false, S::not_applicable, "disabled",
       "This node is disabled for the current render."},
      {"missing", true, true, false, S::missing, "artifact_missing", "No reusable artifact was found."},
      {"whatever", true, true, false, S::missing, "artifact_missing", "No reusable artifact was found."},
      {"", false, std::nullopt, false, S::missing, "artifact_missing", "No reusable artifact was found."},
      // Status words are exact.
      {"Cached", true, true, false, S::missing, "artifact_missing", "No reusable artifact was found."},
  };
  for (const auto& c : cases) {
    // The checks below sit on the same lines for every row, so the trace is what tells a failing
    // row apart. The flags print as 0 or 1.
    SCOPED_TRACE(std::string(c.status) + " artifact_valid=" + std::to_string(c.artifact_valid) +
                 " claim=" + (c.claim_valid ? std::to_string(*c.claim_valid) : "absent"));
    // Size and age are the same for every row, which shows that the state neither changes nor
    // drops them.
    auto d = CacheDecision::resolve(c.status, c.artifact_valid, c.claim_valid, 4096, 12.5,
                                    c.dependency_changed);
    EXPECT_EQ(d.state(), c.state);
    EXPECT_EQ(d.reason_code(), c.reason_code);
    EXPECT_EQ(d.reason(), c.reason);
    EXPECT_EQ(d.size_bytes(), 4096);
    EXPECT_EQ(d.age_seconds(), 12.5);
    // Only a cached decision offers its bytes for reuse: a stale row still reports a size of 4096
    // but 0 reusable bytes.
    EXPECT_EQ(d.reusable_bytes(), c.state == S::cached ? 4096 : 0);
    // The conditional binds looser than ||, so both states give 0 and the others 1. A blocked node
    // therefore counts as one unit of work, though it cannot run.
    EXPECT_EQ(d.expected_work(), c.state == S::cached || c.state == S::not_applicable ? 0 : 1);
  }
}

TEST(CacheDecisionResolve, DerivedFiguresWithoutSizes) {
  // With the claim left out, the decision is still cached, so no work is expected. The unknown
  // size stays nullopt, but the reusable bytes derived from it become 0, so callers can add them
  // up without a check.
  auto cached = CacheDecision::resolve("cached", true);
  EXPECT_EQ(cached.size_bytes(), std::nullopt);
  EXPECT_EQ(cached.age_seconds(), std::nullopt);
  EXPECT_EQ(cached.reusable_bytes(), 0);
  EXPECT_EQ(cached.expected_work(), 0);

  auto missing = CacheDecision::resolve("whatever", false);
  EXPECT_EQ(missing.expected_work(), 1);
  EXPECT_EQ(missing.reusable_bytes(), 0);
  // The 900 bytes are known and both flags are true, yet nothing is reusable, because the state is
  // not cached.
  EXPECT_EQ(CacheDecision::resolve("not_applicable", true, true, 900).reusable_bytes(), 0);
}

TEST(EnumTexts, RoundTripThroughTextAndJson) {
  EXPECT_EQ(to_text(RenderPass::final), "final");
  EXPECT_EQ(to_text(RenderTargetKind::avatar_voiceover), "avatar_voiceover");
  EXPECT_EQ(to_text(RenderItemState::skipped), "skipped");
  EXPECT_EQ(to_text(S::not_applicable), "not_applicable");
  EXPECT_EQ(from_text<RenderTargetKind>("generated_audio"), RenderTargetKind::generated_audio);
  // Matching is case-sensitive, and text that matches no enumerator gives nullopt instead of an
  // error. Reading the same enums from JSON throws, as checked below.
  EXPECT_EQ(from_text<RenderPass>("Final"), std::nullopt);
  EXPECT_EQ(from_text<S>(""), std::nullopt);

  nlohmann::json j = {{"pass", RenderPass::prepare}, {"state", S::stale}};
  EXPECT_EQ(j.dump(), R"({"pass":"prepare","state":"stale"})");
  EXPECT_EQ(j["state"].get<S>(), S::stale);
  // An unknown word and a value that is not a string must both surface as base::ValueError, so a
  // caller needs no separate handler for the JSON library's own type errors.
  EXPECT_THROW(nlohmann::json("later").get<RenderItemState>(), base::ValueError);
  EXPECT_THROW(nlohmann::json(3).get<RenderPass>(), base::ValueError);
}

// The default id equals the "p1" that the requests below are made for.
RenderTarget project_target(const char* id = "p1") { return {RenderTargetKind::project, id}; }
RenderTarget pip(const char* id) { return {RenderTargetKind::pip, id}; }

// Runs make and compares the whole message. A missing error is recorded without ending the test,
// so later checks still run. An exception of another type is not caught here and fails the test
// through the framework.
template <class F>
void expect_value_error(F make, const std::string& message) {
  try {
    make();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(RenderRecords, RefuseBrokenInvariants) {
  // An id of blanks and tabs counts as empty, so a check for zero length alone would not be
  // enough.
  expect_value_error([] { RenderTarget(RenderTargetKind::pip, " \t"); },
                     "Render target id must not be empty");
  expect_value_error([] { RenderTarget(RenderTargetKind::project, ""); },
                     "Render target id must not be empty");
  expect_value_error([] { RenderRequest("   ", RenderPass::final, {project_target()}); },
                     "Render requests require a SQL project id");
  expect_value_error([] { RenderRequest("", RenderPass::prepare); },
                     "Render requests require a SQL project id");
  // A project target must stand alone. It is refused before or after an item target, and two
  // project targets are refused with the same message, so the rule depends on the number of
  // targets and not just on mixed kinds.
  expect_value_error(
      [] { RenderRequest("p1", RenderPass::final, {project_target(), pip("c1")}); },
      "A project target cannot be combined with item targets");
  expect_value_error(
      [] { RenderRequest("p1", RenderPass::final, {pip("c1"), project_target()}); },
      "A project target cannot be combined with item targets");
  expect_value_error(
      [] { RenderRequest("p1", RenderPass::final, {project_target(), project_target()}); },
      "A project target cannot be combined with item targets");
  // What counts is whether an error is present, not whether it has text: an empty string on a
  // succeeded outcome is already refused.
  expect_value_error(
      [] { RenderItemOutcome(pip("c1"), RenderItemState::succeeded, {}, std::string()); },
      "Only failed render outcomes may include an error message");
  expect_value_error(
      [] { RenderItemOutcome(pip("c1"), RenderItemState::skipped, {}, std::string("why")); },
      "Only failed render outcomes may include an error message");
  // For a failed outcome the text does matter: a blank message is treated like the absent one in
  // the next check.
  expect_value_error(
      [] { RenderItemOutcome(pip("c1"), RenderItemState::failed, {}, std::string("  ")); },
      "Failed render outcomes require an error message");
  expect_value_error([] { RenderItemOutcome(pip("c1"), RenderItemState::failed); },
                     "Failed render outcomes require an error message");
}

TEST(RenderRecords, ValidShapesAreBuiltAndCompareByValue) {
  RenderRequest only_project("p1", RenderPass::final, {project_target()}, true, "reels_9x16");
  EXPECT_EQ(only_project.targets().size(), 1u);
  RenderRequest items("p1", RenderPass::prepare, {pip("c1"), {RenderTargetKind::hyperframes, "h2"}});
  // The second request is built from scratch, so equality must come from the contents, including
  // the target list. Dropping one target, as below, makes the two unequal.
  EXPECT_EQ(items, RenderRequest("p1", RenderPass::prepare,
                                 {pip("c1"), {RenderTargetKind::hyperframes, "h2"}}));
  EXPECT_NE(items, RenderRequest("p1", RenderPass::prepare, {pip("c1")}));
  // A request may name no targets at all; only a project target in company is refused.
  EXPECT_NO_THROW(RenderRequest("p1", RenderPass::prepare));

  RenderItemOutcome failed(pip("c1"), RenderItemState::failed, {}, std::string("ffmpeg exited 1"));
  EXPECT_EQ(failed.error(), "ffmpeg exited 1");
  EXPECT_NO_THROW(RenderItemOutcome(pip("c1"), RenderItemState::reused, {"work/effect_c1_pip.mov"}));
}

TEST(RenderExecutionResult, OutcomesCoverThePlanInOrder) {
  const std::vector<RenderTarget> targets{pip("a"), pip("b"), {RenderTargetKind::avatar_voiceover, "v"}};
  RenderPlan plan(RenderRequest("p1", RenderPass::prepare, targets), targets, std::string(64, 'a'));
  // Gives an error text to failed outcomes and to no others, since RenderItemOutcome throws on
  // either mismatch.
  auto outcome = [](const RenderTarget& t, RenderItemState s = RenderItemState::succeeded) {
    return s == RenderItemState::failed ? RenderItemOutcome(t, s, {}, std::string("boom"))
                                        : RenderItemOutcome(t, s);
  };
  const std::string message =
      "Render outcomes must cover each planned target exactly once, in plan order";
  // Each row breaks the cover in one way. Counting catches the row of two and the row of four, but
  // the others have three entries like the plan, so they need a comparison position by position.
  // In the last row the ids a, b and v all agree and only the kind differs.
  const std::vector<std::vector<RenderTarget>> refused{
      {targets[1], targets[0], targets[2]},              // another order
      {targets[0], targets[1]},                          // one missing
      {targets[0], targets[1], targets[2], targets[2]},  // one doubled
      {targets[0], targets[1], targets[1]},              // one doubled in place of another
      {targets[0], targets[1], {RenderTargetKind::pip, "v"}},  // same id, other kind
  };
  for (const auto& covered : refused) {
    // The outcomes are built outside the checked call, so an error from building one cannot pass
    // for the refusal expected from the result.
    std::vector<RenderItemOutcome> outcomes;
    for (const auto& t : covered) outcomes.push_back(outcome(t));
    expect_value_error([&] { RenderExecutionResult(plan, outcomes); }, message);
  }

  // Reused and skipped items count neither as failures nor as cancellations.
  RenderExecutionResult clean(plan, {outcome(targets[0]), outcome(targets[1], RenderItemState::reused),
                                     outcome(targets[2], RenderItemState::skipped)});
  EXPECT_FALSE(clean.has_failures());
  EXPECT_FALSE(clean.is_cancelled());
  // The two flags are independent: one failed and one cancelled item raise both, and the item that
  // succeeded clears neither.
  RenderExecutionResult mixed(plan, {outcome(targets[0], RenderItemState::failed),
                                     outcome(targets[1], RenderItemState::cancelled),
                                     outcome(targets[2])});
  EXPECT_TRUE(mixed.has_failures());
  EXPECT_TRUE(mixed.is_cancelled());

  // A plan without targets is covered by an empty list of outcomes, so a render with nothing to do
  // still has a valid result.
  RenderPlan empty(RenderRequest("p1", RenderPass::prepare), {}, std::string(64, 'b'));
  EXPECT_NO_THROW(RenderExecutionResult(empty, {}));
}

}  // namespace
}  // namespace domain::rendering
