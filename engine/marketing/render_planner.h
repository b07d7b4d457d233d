#pragma once
// Turning a render request into a validated plan against the project as
// stored, and running a plan target by target or batch by batch through
// executors the caller injects. The planner only reads; the orchestrator
// owns no database writes, processes, cache policy or queue persistence, and
// always returns one outcome per planned target, in plan order.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "domain/rendering/records.h"
#include "server/models/project.h"

namespace marketing {

// The request cannot be planned against the project's current state; the
// message is for the user (the render API answers 422 with it).
Q_ERROR(RenderPlanningError, base::ValueError);

// Takes a project id, returns the stored project (or throws).
using ProjectLoader = std::function<server::models::ProjectData(const std::string& project_id)>;

// The plan of `request` against the project `loader` returns (default: the
// project store, whose NotFoundError passes through). Throws
// RenderPlanningError "Unsupported target kind(s): ...", "... target(s) not
// found: ..." or "Final renders cannot select preparation targets".
domain::rendering::RenderPlan plan_sql_project(const domain::rendering::RenderRequest& request, const ProjectLoader& loader = {});

// Consecutive targets of one kind.
struct RenderTargetBatch {
  domain::rendering::RenderTargetKind kind;
  std::vector<domain::rendering::RenderTarget> targets;
  bool operator==(const RenderTargetBatch&) const = default;
};

struct RenderProgress {
  int completed = 0;
  int total = 0;
  domain::rendering::RenderItemOutcome outcome;
};

// The plan's targets split into runs of one kind, never reordered.
std::vector<RenderTargetBatch> compatible_target_batches(const domain::rendering::RenderPlan& plan);

using TargetExecutor = std::function<domain::rendering::RenderItemOutcome(const domain::rendering::RenderTarget&)>;
// One outcome per target of the batch, in the batch's order; it returns when
// the batch's work is done (one batch at a time, never overlapping).
using BatchExecutor = std::function<std::vector<domain::rendering::RenderItemOutcome>(const RenderTargetBatch&)>;
using CancellationProbe = std::function<bool()>;
using ProgressObserver = std::function<void(const RenderProgress&)>;

// Runs every target in order. An executor failure becomes a "failed"
// outcome; after cancellation every later target is "cancelled" without a
// call. Throws base::ValueError "Target executor returned an outcome for a
// different target" when an executor answers for another target.
domain::rendering::RenderExecutionResult execute_render_plan(const domain::rendering::RenderPlan& plan, const TargetExecutor& executor,
                                                     const CancellationProbe& cancelled = {},
                                                     const ProgressObserver& progress = {});
// The same batch by batch; a batch that fails, or answers for other targets
// than its own ("Batch executor outcomes must match its targets in order"),
// fails every one of its targets.
domain::rendering::RenderExecutionResult execute_render_plan_batches(const domain::rendering::RenderPlan& plan,
                                                             const BatchExecutor& executor,
                                                             const CancellationProbe& cancelled = {},
                                                             const ProgressObserver& progress = {});

}  // namespace marketing
