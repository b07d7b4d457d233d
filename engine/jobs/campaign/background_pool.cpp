#include "jobs/campaign/background_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace server::services::campaign {

namespace {

class SingleWorkerPool {
 public:
  SingleWorkerPool() { std::thread([this] { run(); }).detach(); }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        base::log::get("quorvane.campaigns")->error("Campaign background job failed: {}", base::log::describe(e));
      } catch (...) {
        base::log::get("quorvane.campaigns")->error("Campaign background job failed");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void submit_background_job(std::function<void()> job) {
  // Never destroyed: the detached worker may still be inside a job when the
  // process ends.
  static auto* pool = new SingleWorkerPool();
  pool->submit(std::move(job));
}

}  // namespace server::services::campaign
