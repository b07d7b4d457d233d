#include "jobs/campaign/background_pool.h"

#include "base/held.h"
#include "base/log.h"
#include "base/serial_worker.h"

namespace server::services::campaign {

struct BackgroundPool {
  base::SerialWorker worker{[](const std::exception* e) {
    auto log = base::log::get("quorvane.campaigns");
    if (e) log->error("Campaign background job failed: {}", base::log::describe(*e));
    else log->error("Campaign background job failed");
  }};
};

namespace {

base::SerialWorker& pool() {
  return base::Held<BackgroundPool>::current([]() -> BackgroundPool& {
           // Never destroyed: a job may still be submitted from another thread
           // while the process's statics are destroyed.
           static auto* own = new BackgroundPool();
           return *own;
         }).worker;
}

}  // namespace

void submit_background_job(std::function<void()> job) { pool().submit(std::move(job)); }

void stop_background_jobs() { pool().stop(); }

std::shared_ptr<BackgroundPool> new_background_pool() { return std::make_shared<BackgroundPool>(); }

}  // namespace server::services::campaign
