// Planning a render against a stored project and running the plan through
// injected executors.
#include "marketing/render_planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "server/store_errors.h"

namespace marketing {
namespace {

namespace r = domain::rendering;
using r::RenderItemOutcome;
using r::RenderItemState;
using r::RenderTarget;
using r::RenderTargetKind;
using nlohmann::json;

// Builds the model through JSON validation, so a test states its tracks as plain JSON. Left-out
// arguments give empty tracks, and the id stays "p1", the one the requests below name.
server::models::ProjectData project(const json& effects = json::array(), const json& audio = json::array()) {
  return base::validate<server::models::ProjectData>(
      json{{"meta", {{"id", "p1"}, {"name", "Launch"}, {"created_at", "2026-01-01T00:00:00"}, {"updated_at", "2026-01-01T00:00:00"}}},
           {"effects_tracks", effects},
           {"audio_tracks", audio}});
}

// The rows cover the planner's branches: a, b and d are PIP clips, v is a voiceover, c names a
// composition while h does not, and x has no kind at all. The order matters, because default
// targets are expected in track order and one test edits the row at index 2.
const json kEffects = R"([
  {"id": "a", "kind": "talking_head_pip", "start": 0, "duration": 2},
  {"id": "b", "kind": "talking_head_pip", "start": 2, "duration": 2},
  {"id": "v", "kind": "voiceover", "start": 0, "duration": 2, "text": "hi"},
  {"id": "c", "kind": "hyperframes", "composition": "comp1", "start": 0, "duration": 2},
  {"id": "h", "kind": "hyperframes", "start": 0, "duration": 2},
  {"id": "d", "kind": "talking_head_pip", "start": 4, "duration": 2},
  {"id": "x", "start": 0, "duration": 2}
])"_json;
// The two sources differ on purpose: "gen" can be picked as generated audio, while "file" points
// at a path and must be refused.
const json kAudio = R"([{"id": "gen", "source": "generated"}, {"id": "file", "source": "/tmp/a.wav"}])"_json;

// Captures the project by value, so the loader stays valid after the caller's copy is gone. The id
// asked for is ignored.
ProjectLoader loader_of(server::models::ProjectData p) {
  return [p](const std::string&) { return p; };
}

RenderTarget t(RenderTargetKind kind, const std::string& id) { return RenderTarget(kind, id); }

// An empty list asks for the default selection, not for nothing.
r::RenderRequest prepare(std::vector<RenderTarget> targets) {
  return r::RenderRequest("p1", r::RenderPass::prepare, std::move(targets));
}

TEST(RenderPlanner, PlansTheRequestAgainstTheStoredProject) {
  const auto loader = loader_of(project(kEffects, kAudio));
  // A final pass takes no targets from the caller; the plan gets a single project target whose id
  // is the project's own.
  const auto final_plan = plan_sql_project(r::RenderRequest("p1", r::RenderPass::final), loader);
  EXPECT_EQ(final_plan.targets(), std::vector<RenderTarget>{t(RenderTargetKind::project, "p1")});
  EXPECT_EQ(final_plan.input_fingerprint().size(), 64u);

  // A default preparation chooses the PIP clips only, in track order.
  EXPECT_EQ(plan_sql_project(prepare({}), loader).targets(),
            (std::vector<RenderTarget>{t(RenderTargetKind::pip, "a"), t(RenderTargetKind::pip, "b"),
                                       t(RenderTargetKind::pip, "d")}));
  // A project without PIP clips gives an empty plan, not a planning error.
  EXPECT_TRUE(plan_sql_project(prepare({}), loader_of(project())).targets().empty());

  // Selected targets stay as asked, in request order.
  const std::vector<RenderTarget> selected{t(RenderTargetKind::hyperframes, "c"), t(RenderTargetKind::pip, "b"),
                                           t(RenderTargetKind::generated_audio, "gen"),
                                           t(RenderTargetKind::avatar_voiceover, "v")};
  // Here c comes before b although b stands earlier in the track, so a planner that sorted by
  // track position would fail this comparison.
  EXPECT_EQ(plan_sql_project(prepare(selected), loader).targets(), selected);
}

TEST(RenderPlanner, RefusesWhatTheProjectCannotPlan) {
  const auto loader = loader_of(project(kEffects, kAudio));
  struct Case {
    r::RenderRequest request;
    std::string message;
  };
  // Ids are looked up per kind: b exists, but as a PIP clip, so asking for it as a voiceover
  // reports it as not found. The message lists just the bad ids, joined by commas (v, zz), and
  // leaves out the valid a. The second case shows that an unsupported kind is reported ahead of
  // the rule that final renders take no targets.
  const Case cases[] = {
      {r::RenderRequest("p1", r::RenderPass::final, {t(RenderTargetKind::pip, "a")}),
       "Final renders cannot select preparation targets"},
      {r::RenderRequest("p1", r::RenderPass::final, {t(RenderTargetKind::project, "p1")}),
       "Unsupported target kind(s): project"},
      {prepare({t(RenderTargetKind::pip, "a"), t(RenderTargetKind::avatar_voiceover, "b")}),
       "Pellowin voiceover target(s) not found: b"},
      {prepare({t(RenderTargetKind::pip, "v"), t(RenderTargetKind::pip, "zz")}),
       "Talking-head PIP target(s) not found: v, zz"},
      {prepare({t(RenderTargetKind::generated_audio, "file")}), "Generated-audio target(s) not found: file"},
      // A HyperFrames clip naming no composition cannot be prepared.
      {prepare({t(RenderTargetKind::hyperframes, "h")}), "HyperFrames target(s) not found: h"},
  };
  for (const auto& c : cases) {
    try {
      plan_sql_project(c.request, loader);
      // Records the failure without leaving the loop, so the later cases still run. The expected
      // message tells which case accepted its request.
      ADD_FAILURE() << c.message;
    } catch (const RenderPlanningError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A loader error has to pass through the planner under its own type, so a caller can tell a
  // missing project from a request that cannot be planned.
  const ProjectLoader missing = [](const std::string& id) -> server::models::ProjectData {
    throw server::NotFoundError(id);
  };
  EXPECT_THROW(plan_sql_project(prepare({}), missing), server::NotFoundError);
}

TEST(RenderPlanner, TheFingerprintFollowsTheProjectAndTheRequest) {
  auto base = project(kEffects);
  // Plans afresh on each call, so two equal fingerprints mean equal inputs and not a remembered
  // result.
  const auto fp = [](const server::models::ProjectData& p, const r::RenderRequest& rq) {
    return plan_sql_project(rq, loader_of(p)).input_fingerprint();
  };
  const r::RenderRequest request("p1", r::RenderPass::final);
  const std::string before = fp(base, request);
  // Thumbnail and render status are left out of the fingerprint. If they counted, storing the
  // status of a finished render would make an unedited project look changed.
  auto bookkeeping = base;
  bookkeeping.meta.thumbnail = "thumb.jpg";
  bookkeeping.meta.render_status = "done";
  EXPECT_EQ(fp(bookkeeping, request), before);
  auto edited = base;
  // Index 2 is the voiceover v, whose text was "hi". Editing one field of one clip is enough to
  // change the fingerprint.
  edited.effects_tracks[2].text = "hello there";
  EXPECT_NE(fp(edited, request), before);
  // The project is the same in these two lines; the request alone differs, first in its fourth
  // argument and then in its fifth.
  EXPECT_NE(fp(base, r::RenderRequest("p1", r::RenderPass::final, {}, true)), before);
  EXPECT_NE(fp(base, r::RenderRequest("p1", r::RenderPass::final, {}, false, "reels_9x16")), before);
}

// Makes a plan straight from its targets, with no project or loader, so the orchestrator tests do
// not depend on the planner. The same list serves as the request's selection and as the plan's
// targets.
r::RenderPlan plan_of(std::vector<RenderTarget> targets) {
  return r::RenderPlan(prepare(targets), targets, std::string(64, '0'));
}

// The HyperFrames target splits the PIP targets. Grouping by kind over the whole list would give
// two batches and move d ahead of c; joining neighbours gives three and keeps the order.
const std::vector<RenderTarget> kMixed{t(RenderTargetKind::pip, "a"), t(RenderTargetKind::pip, "b"),
                                       t(RenderTargetKind::hyperframes, "c"), t(RenderTargetKind::pip, "d")};

TEST(RenderOrchestrator, BatchesKeepPlanOrder) {
  const auto batches = compatible_target_batches(plan_of(kMixed));
  // Stops the test on a wrong count, since the lines below index the batches.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], (RenderTargetBatch{RenderTargetKind::pip, {kMixed[0], kMixed[1]}}));
  EXPECT_EQ(batches[1], (RenderTargetBatch{RenderTargetKind::hyperframes, {kMixed[2]}}));
  EXPECT_EQ(batches[2], (RenderTargetBatch{RenderTargetKind::pip, {kMixed[3]}}));
}

TEST(RenderOrchestrator, SequentialRunsGiveOneOutcomePerTarget) {
  std::vector<std::string> called;
  std::vector<std::pair<int, int>> reported;
  bool stop = false;
  const auto result = execute_render_plan(
      plan_of(kMixed),
      [&](const RenderTarget& target) {
        called.push_back(target.id());
        // Targets a and b throw two different errors. The first carries a text, which becomes the
        // outcome's error; the second has an empty text, so the outcome must fall back to the
        // type's name, "logic_error". Neither failure stops the run.
        if (target.id() == "a") throw std::runtime_error("lipsync failed");
        if (target.id() == "b") throw std::logic_error("");
        // Raises the stop flag while c is running. The outcome of c still counts as succeeded, and
        // the flag is seen before d starts, so d is cancelled without a call.
        stop = target.id() == "c";
        return RenderItemOutcome(target, RenderItemState::succeeded);
      },
      [&] { return stop; }, [&](const RenderProgress& p) { reported.emplace_back(p.completed, p.total); });
  EXPECT_EQ(called, (std::vector<std::string>{"a", "b", "c"}));
  const auto& o = result.outcomes();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].error(), "lipsync failed");
  EXPECT_EQ(o[1].error(), "logic_error");
  EXPECT_EQ(o[2].state(), RenderItemState::succeeded);
  EXPECT_EQ(o[3].state(), RenderItemState::cancelled);
  // Failed and cancelled targets count as completed too, so progress reaches 4 of 4 even though
  // the executor was called three times.
  EXPECT_EQ(reported, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));

  // An outcome for a different target breaks the executor's contract, so it leaves the run as an
  // exception instead of being stored as a failed item. This call also shows that the cancel and
  // progress callbacks may be left out.
  EXPECT_THROW(execute_render_plan(plan_of(kMixed),
                                   [](const RenderTarget&) {
                                     return RenderItemOutcome(RenderTarget(RenderTargetKind::pip, "other"),
                                                              RenderItemState::succeeded);
                                   }),
               base::ValueError);
}

TEST(RenderOrchestrator, BatchedRunsFailOrCancelWholeBatches) {
  int batches_run = 0;
  std::vector<int> completed;
  const auto result = execute_render_plan_batches(
      plan_of(kMixed),
      [&](const RenderTargetBatch& batch) {
        ++batches_run;
        std::vector<RenderItemOutcome> out;
        for (const auto& target : batch.targets) out.emplace_back(target, RenderItemState::succeeded);
        return out;
      },
      [&] { return batches_run >= 1; }, [&](const RenderProgress& p) { completed.push_back(p.completed); });
  EXPECT_EQ(batches_run, 1);
  std::vector<RenderItemState> states;
  for (const auto& o : result.outcomes()) states.push_back(o.state());
  EXPECT_EQ(states, (std::vector<RenderItemState>{RenderItemState::succeeded, RenderItemState::succeeded,
                                                  RenderItemState::cancelled, RenderItemState::cancelled}));
  // Progress counts targets, not batches: the first batch of two reports 1 and 2, and the
  // cancelled targets bring it to 4.
  EXPECT_EQ(completed, (std::vector<int>{1, 2, 3, 4}));

  // A batch answering out of order, or throwing, fails all its targets.
  const auto failing = execute_render_plan_batches(plan_of(kMixed), [](const RenderTargetBatch& batch) {
    if (batch.kind == RenderTargetKind::hyperframes) throw std::runtime_error("render child exited 1");
    std::vector<RenderItemOutcome> out;
    for (const auto& target : batch.targets) out.emplace_back(target, RenderItemState::succeeded);
    // Reversing swaps a and b in the first batch, which breaks the order rule for both targets,
    // though each outcome on its own reports success.
    std::reverse(out.begin(), out.end());
    return out;
  });
  const auto& o = failing.outcomes();
  EXPECT_EQ(o[0].error(), "Batch executor outcomes must match its targets in order");
  EXPECT_EQ(o[1].error(), "Batch executor outcomes must match its targets in order");
  EXPECT_EQ(o[2].error(), "render child exited 1");
  EXPECT_EQ(o[3].state(), RenderItemState::succeeded);  // a one-target batch is in order
}

}  // namespace
}  // namespace marketing
