#pragma once
// The campaign path's background work (visual candidates, narration
// rewrites) runs on one worker thread of its pool, one job at a time, in the
// order submitted, so a second commit's jobs wait behind the first's.
#include <functional>
#include <memory>

namespace jobs::campaign {

// The worker. The engine's services make one for their life and hand it to
// the campaign routes; its end stops the worker as stop_background_jobs does.
struct BackgroundPool;
std::shared_ptr<BackgroundPool> new_background_pool();

// Queues `job` behind every job submitted before it; the worker starts on
// first use. A job's exception is logged and the next job runs.
void submit_background_job(BackgroundPool& pool, std::function<void()> job);

// Stops the worker and joins it: queued jobs are lost (the project keeps
// what was committed), the running one is waited for. A later submit starts
// the worker again.
void stop_background_jobs(BackgroundPool& pool);

}  // namespace jobs::campaign
