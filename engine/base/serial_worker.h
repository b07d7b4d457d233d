#pragma once
// One owned worker thread that runs jobs one at a time in submission order.
// It starts with the first job and is joined by stop() or the destructor, so
// it never outlives its owner.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace base {

class SerialWorker {
 public:
  // `on_error` gets what a job threw (nullptr when it was no std::exception);
  // the next job runs after it.
  explicit SerialWorker(std::function<void(const std::exception*)> on_error);
  // stop().
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `job` behind every earlier one; dropped while stop() runs.
  void submit(std::function<void()> job);

  // Waits until no job is queued or running; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

  // Drops the jobs not yet started, waits for the running one and joins the
  // thread. A later submit starts a new one.
  void stop();

 private:
  void run();

  std::function<void(const std::exception*)> on_error_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
  bool stopping_ = false;
  bool busy_ = false;
};

}  // namespace base
