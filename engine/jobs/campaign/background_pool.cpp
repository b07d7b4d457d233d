#include "jobs/campaign/background_pool.h"

#include "base/log.h"
#include "base/serial_worker.h"

namespace server::services::campaign {

namespace {

// Never destroyed: a job may still be submitted from another thread while
// the process's statics are destroyed.
base::SerialWorker& pool() {
  static auto* pool = new base::SerialWorker([](const std::exception* e) {
    auto log = base::log::get("quorvane.campaigns");
    if (e) log->error("Campaign background job failed: {}", base::log::describe(*e));
    else log->error("Campaign background job failed");
  });
  return *pool;
}

}  // namespace

void submit_background_job(std::function<void()> job) { pool().submit(std::move(job)); }

void stop_background_jobs() { pool().stop(); }

}  // namespace server::services::campaign
