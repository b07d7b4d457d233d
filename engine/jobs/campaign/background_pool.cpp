/*
 * Passes campaign jobs to the serial worker each pool owns and logs a job's failure, with a
 * description when there is an exception object.
 */
#include "jobs/campaign/background_pool.h"

#include "base/log.h"
#include "base/serial_worker.h"

namespace jobs::campaign {

struct BackgroundPool {
  base::SerialWorker worker{[](const std::exception* e) {
    auto log = base::log::get("quorvane.campaigns");
    if (e) log->error("Campaign background job failed: {}", base::log::describe(*e));
    else log->error("Campaign background job failed");
  }};
};

void submit_background_job(BackgroundPool& pool, std::function<void()> job) { pool.worker.submit(std::move(job)); }

void stop_background_jobs(BackgroundPool& pool) { pool.worker.stop(); }

// The type is complete here, so holders need just the header's declaration.
std::shared_ptr<BackgroundPool> new_background_pool() { return std::make_shared<BackgroundPool>(); }

}  // namespace jobs::campaign
