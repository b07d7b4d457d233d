#pragma once
// The statuses of composition renders as the routes and render streams see
// them: the registry's own jobs (kept in a job table of the render core),
// the followed rows of renders that other processes run, staleness on read,
// reconciliation at start-up, start, stop and the engine's stop. The render
// itself is the core's (server/hyperframes_runtime.h).
#include <memory>
#include <string>
#include <vector>

#include "server/hyperframes_runtime.h"

namespace jobs::hyperframes_status_registry {

using server::hyperframes_runtime::HyperframesRenderStatus;
using server::hyperframes_runtime::RenderRequest;

// What one engine knows of composition renders: the job table its renders
// run on (`jobs`, shared with whoever else renders on it) and what it knows
// of renders it holds no job of. The engine's services make one for their
// life and hand it to the routes and streams that read or start renders;
// "this process" below is that registry. The table's end ends its jobs.
struct StatusRegistry;
std::shared_ptr<StatusRegistry> new_status_registry(
    std::shared_ptr<server::hyperframes_runtime::JobTable> jobs = server::hyperframes_runtime::new_job_table());

// The composition's status: this process's, else the shared row, else a new
// "idle" one. A "rendering" status whose process is gone or that started more
// than 900 s ago is turned into "error" (and saved), unless this process's
// monitor still runs it.
HyperframesRenderStatus get_status(StatusRegistry& registry, const std::string& composition_id);

// Forgets the statuses of renders this process ran that have ended, so the
// shared rows (after a restore replaced them) answer get_status again.
void forget_finished_statuses(StatusRegistry& registry);

// Turns every stale "rendering" row into an error, sparing the renders this
// process still runs; returns their ids.
std::vector<std::string> reconcile_stale_render_state(StatusRegistry& registry);

// Starts a render and returns the "rendering" status once the child runs.
// When another process renders the composition now (its row names a live
// render child), that render is followed instead and its status returned.
// Every refusal (InvalidInputError, HyperframesCliUnavailable, a missing
// catalogue block) comes before anything changes; a child that cannot start
// leaves the status "error" with its message and throws.
HyperframesRenderStatus start_render(StatusRegistry& registry, const RenderRequest& request);

// Ends the running render with its whole process tree: its command line is
// asked to finish first and what remains after a short grace is killed.
// Status "idle", history entry "stopped"; until then the render still counts
// as running.
void stop_render(StatusRegistry& registry, const std::string& composition_id);

// The engine's stop: ends every render job of this process as a new start
// does (child tree ended, monitor joined, transient inputs removed); their
// rows stay "rendering" for the next start to reconcile.
void stop_all_renders(StatusRegistry& registry);

}  // namespace jobs::hyperframes_status_registry
