#pragma once
// The campaign path's background work (visual candidates, narration
// rewrites) runs on one process-wide worker thread, one job at a time, in
// the order submitted, so a second commit's jobs wait behind the first's.
#include <functional>

namespace server::services::campaign {

// Queues `job` behind every job submitted before it; the worker starts on
// first use. A job's exception is logged and the next job runs. The
// engine's exit does not wait: queued jobs are lost, and the project keeps
// what was committed.
void submit_background_job(std::function<void()> job);

}  // namespace server::services::campaign
