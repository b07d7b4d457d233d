#pragma once
// The campaign path's background work (visual candidates, narration
// rewrites) runs on one process-wide worker thread, one job at a time, in
// the order submitted, so a second commit's jobs wait behind the first's.
#include <functional>
#include <memory>

namespace server::services::campaign {

// Queues `job` behind every job submitted before it; the worker starts on
// first use. A job's exception is logged and the next job runs.
void submit_background_job(std::function<void()> job);

// Stops the worker and joins it: queued jobs are lost (the project keeps
// what was committed), the running one is waited for. A later submit starts
// the worker again.
void stop_background_jobs();

// The worker above. The engine's services hold one (base::Held) for their
// life; without them the process's own is used.
struct BackgroundPool;
std::shared_ptr<BackgroundPool> new_background_pool();

}  // namespace server::services::campaign
