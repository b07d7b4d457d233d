/*
 * Runs queued jobs on a thread that submit starts on demand. submit and stop change the queue and
 * flags under mutex_ and signal wake_; run takes one job at a time, executes it unlocked and
 * signals idle_ for wait_idle.
 */
#include "base/serial_worker.h"

namespace base {

SerialWorker::SerialWorker(std::function<void(const std::exception*)> on_error) : on_error_(std::move(on_error)) {}

SerialWorker::~SerialWorker() { stop(); }

void SerialWorker::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

bool SerialWorker::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return jobs_.empty() && !busy_; });
}

void SerialWorker::stop() {
  std::thread running;
  {
    std::lock_guard lock(mutex_);
    jobs_.clear();
    stopping_ = true;
    // Taking the thread out lets the join happen without mutex_, which run needs to finish, and
    // leaves thread_ empty so a later submit starts a new one.
    running = std::move(thread_);
  }
  wake_.notify_all();
  if (running.joinable()) running.join();
  std::lock_guard lock(mutex_);
  stopping_ = false;
  idle_.notify_all();
}

void SerialWorker::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Set under the same lock as the pop, so wait_idle cannot mistake a job just taken for an
      // idle worker.
      busy_ = true;
    }
    try {
      job();
    } catch (const std::exception& e) {
      if (on_error_) on_error_(&e);
    } catch (...) {
      if (on_error_) on_error_(nullptr);
    }
    std::lock_guard lock(mutex_);
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace base
