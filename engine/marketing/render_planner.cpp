/*
 * Turns a render request into a checked plan and runs a plan's targets through an executor
 * supplied by the caller. plan_sql_project loads the project, checks the selected ids against it
 * and stores a fingerprint of the input with the plan. A plan is then run target by target with
 * execute_render_plan, or in runs of one kind with execute_render_plan_batches. Both give one
 * outcome per target in plan order, turn executor exceptions into failed outcomes and mark what is
 * left after a cancellation as cancelled.
 */
#include "marketing/render_planner.h"

#include <algorithm>

#include "base/text.h"
#include "domain/rendering/render_fingerprint.h"
#include "server/projects.h"

namespace marketing {

namespace r = domain::rendering;
using r::RenderItemOutcome;
using r::RenderItemState;
using r::RenderTarget;
using r::RenderTargetKind;

namespace {

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
  return out;
}

// Keeps the order of the request, and repeated ids with it, so error messages list ids as they
// were selected.
std::vector<std::string> ids_of(const std::vector<RenderTarget>& targets, RenderTargetKind kind) {
  std::vector<std::string> ids;
  for (const auto& t : targets)
    if (t.kind() == kind) ids.push_back(t.id());
  return ids;
}

// Fails with `message` and the selected ids the project lacks.
void require_present(const std::vector<std::string>& selected, const std::vector<std::string>& available,
                     const std::string& message) {
  // All missing ids are gathered before throwing, so one error names the lot; an empty selection
  // passes.
  std::vector<std::string> missing;
  for (const auto& id : selected)
    if (std::find(available.begin(), available.end(), id) == available.end()) missing.push_back(id);
  if (!missing.empty()) throw RenderPlanningError(message + join_ids(missing));
}

// With needs_composition, an effect of the right kind whose composition is absent or empty is left
// out, and selecting it is then reported as not found.
std::vector<std::string> effect_ids(const server::models::ProjectData& project, const std::string& kind,
                                    bool needs_composition = false) {
  std::vector<std::string> ids;
  for (const auto& e : project.effects_tracks)
    if (e.kind == kind && (!needs_composition || (e.composition && !e.composition->empty()))) ids.push_back(e.id);
  return ids;
}

// An exception with an empty message is reported by its type name, so a failed outcome still says
// something.
std::string error_text(const std::exception& e) {
  std::string message = e.what();
  return message.empty() ? base::short_type_name(e) : message;
}

RenderItemOutcome failed(const RenderTarget& target, const std::string& error) {
  return RenderItemOutcome(target, RenderItemState::failed, {}, error);
}

RenderItemOutcome cancelled(const RenderTarget& target) {
  return RenderItemOutcome(target, RenderItemState::cancelled);
}

void report(const ProgressObserver& progress, std::size_t completed, std::size_t total,
            const RenderItemOutcome& outcome) {
  if (progress) progress(RenderProgress{static_cast<int>(completed), static_cast<int>(total), outcome});
}

}  // namespace

// The two passes take opposite input: preparation accepts selected targets, or picks the project's
// PIPs when there are none, while a final render accepts no targets and plans the project itself
// as its single item.
r::RenderPlan plan_sql_project(const r::RenderRequest& request, const ProjectLoader& loader) {
  const auto project = loader ? loader(request.project_id()) : server::projects::load_project(request.project_id());
  const auto& targets = request.targets();
  const auto pips = ids_of(targets, RenderTargetKind::pip);
  const auto voiceovers = ids_of(targets, RenderTargetKind::avatar_voiceover);
  const auto audio = ids_of(targets, RenderTargetKind::generated_audio);
  const auto hyperframes = ids_of(targets, RenderTargetKind::hyperframes);

  // Runs before the pass is looked at, so a project target is refused with this message in a final
  // render too. The kind is listed once however many such targets there are.
  std::vector<std::string> unsupported;
  for (const auto& t : targets) {
    if (t.kind() != RenderTargetKind::project) continue;
    const std::string text(r::to_text(t.kind()));
    if (std::find(unsupported.begin(), unsupported.end(), text) == unsupported.end()) unsupported.push_back(text);
  }
  if (!unsupported.empty()) throw RenderPlanningError("Unsupported target kind(s): " + join_ids(unsupported));

  std::vector<RenderTarget> planned;
  if (request.render_pass() == r::RenderPass::prepare) {
    if (targets.empty()) {
      // A default preparation stays of one kind: PIPs only.
      for (const auto& id : effect_ids(project, "talking_head_pip")) planned.emplace_back(RenderTargetKind::pip, id);
    } else {
      // The kinds are checked one after another, so a request with missing ids of two kinds
      // reports only the first of them.
      require_present(pips, effect_ids(project, "talking_head_pip"), "Talking-head PIP target(s) not found: ");
      require_present(voiceovers, effect_ids(project, "voiceover"), "Pellowin voiceover target(s) not found: ");
      // Audio tracks from another source are not offered as targets, so selecting one is reported
      // as not found.
      std::vector<std::string> generated;
      for (const auto& track : project.audio_tracks)
        if (track.source == "generated") generated.push_back(track.id);
      require_present(audio, generated, "Generated-audio target(s) not found: ");
      require_present(hyperframes, effect_ids(project, "hyperframes", true), "HyperFrames target(s) not found: ");
      // The request's own order is kept, and it decides how compatible_target_batches groups the
      // targets later.
      planned = targets;
    }
  } else {
    if (!targets.empty()) throw RenderPlanningError("Final renders cannot select preparation targets");
    planned.emplace_back(RenderTargetKind::project, request.project_id());
  }
  // The fingerprint is taken from the same loaded project that the targets were checked against,
  // so the two cannot disagree.
  return r::RenderPlan(request, std::move(planned), r::render_input_fingerprint(project, request));
}

// Only neighbours of one kind are joined, which keeps plan order: pip a, pip b, voiceover c, pip d
// give three batches, of 2, 1 and 1 targets.
std::vector<RenderTargetBatch> compatible_target_batches(const r::RenderPlan& plan) {
  std::vector<RenderTargetBatch> batches;
  for (const auto& target : plan.targets()) {
    if (batches.empty() || batches.back().kind != target.kind()) batches.push_back({target.kind(), {}});
    batches.back().targets.push_back(target);
  }
  return batches;
}

r::RenderExecutionResult execute_render_plan(const r::RenderPlan& plan, const TargetExecutor& executor,
                                             const CancellationProbe& is_cancelled,
                                             const ProgressObserver& progress) {
  const auto& targets = plan.targets();
  std::vector<RenderItemOutcome> outcomes;
  bool stopping = false;
  for (const auto& target : targets) {
    // Once set, stopping stays set and the probe is not asked again, so no later target can start
    // after a cancelled one.
    stopping = stopping || (is_cancelled && is_cancelled());
    std::optional<RenderItemOutcome> outcome;
    if (stopping) {
      outcome = cancelled(target);
    } else {
      try {
        outcome = executor(target);
      } catch (const std::exception& e) {
        // A failure is recorded and the loop goes on; one bad target does not stop the others.
        outcome = failed(target, error_text(e));
      }
      // Stands outside the try on purpose of effect: a mismatched outcome ends the whole run with
      // an exception instead of counting as a failed target.
      if (outcome->target() != target)
        throw base::ValueError("Target executor returned an outcome for a different target");
    }
    outcomes.push_back(*outcome);
    report(progress, outcomes.size(), targets.size(), outcomes.back());
  }
  return r::RenderExecutionResult(plan, std::move(outcomes));
}

r::RenderExecutionResult execute_render_plan_batches(const r::RenderPlan& plan, const BatchExecutor& executor,
                                                     const CancellationProbe& is_cancelled,
                                                     const ProgressObserver& progress) {
  const std::size_t total = plan.targets().size();
  std::vector<RenderItemOutcome> outcomes;
  bool stopping = false;
  for (const auto& batch : compatible_target_batches(plan)) {
    // Cancellation is looked at only between batches, so a batch that has started is left to its
    // executor.
    stopping = stopping || (is_cancelled && is_cancelled());
    std::vector<RenderItemOutcome> produced;
    if (stopping) {
      for (const auto& t : batch.targets) produced.push_back(cancelled(t));
    } else {
      try {
        produced = executor(batch);
        // The sizes are compared first because std::equal reads as many outcomes as there are
        // targets.
        const bool matches = produced.size() == batch.targets.size() &&
                             std::equal(batch.targets.begin(), batch.targets.end(), produced.begin(),
                                        [](const RenderTarget& t, const RenderItemOutcome& o) { return o.target() == t; });
        if (!matches) throw base::ValueError("Batch executor outcomes must match its targets in order");
      } catch (const std::exception& e) {
        const std::string error = error_text(e);
        // Drops what a mismatched result left behind, so that every target of the batch gets
        // exactly one failed outcome with the shared error.
        produced.clear();
        for (const auto& t : batch.targets) produced.push_back(failed(t, error));
      }
    }
    // Progress counts targets, not batches: with batches of 3 and 2, the observer sees 1 to 3 of 5
    // after the first and 4 and 5 after the second. It is given outcomes.back() because `outcome`
    // has been moved from.
    for (auto& outcome : produced) {
      outcomes.push_back(std::move(outcome));
      report(progress, outcomes.size(), total, outcomes.back());
    }
  }
  return r::RenderExecutionResult(plan, std::move(outcomes));
}

}  // namespace marketing
