#pragma once
// A small in-process scheduler of daily jobs on the engine clock
// (base::env::now): each job fires at one hour and minute in the UTC offset
// it was armed with. A run found late by at most the grace time still
// starts; several missed runs collapse into one; a job never runs twice at
// once. Jobs run on threads of their own, so a long run never holds the
// scheduler; shutdown waits for them (their owner asks them to end first).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/thread_group.h"

namespace server {

class DailyTrigger {
 public:
  using Job = std::function<void()>;
  static constexpr double GRACE_SECONDS = 300.0;

  DailyTrigger() = default;
  ~DailyTrigger();
  DailyTrigger(const DailyTrigger&) = delete;
  DailyTrigger& operator=(const DailyTrigger&) = delete;

  // Starts the thread that polls the clock; nothing when it runs already.
  void start();
  // Stops polling and joins the jobs that run.
  void shutdown();
  bool running() const;

  // Arms `id` for `hour`:`minute` at `utc_offset_seconds`, replacing any job
  // of that id. Its first run is the next such time at or after now.
  void add_daily(const std::string& id, int hour, int minute, int utc_offset_seconds, Job job);
  // Disarms `id`; false when there was no such job.
  bool remove(const std::string& id);
  // The next run of `id` in epoch seconds, nullopt when not armed.
  std::optional<double> next_run(const std::string& id) const;

  // One look at the clock: starts every due job (see the file comment) and
  // moves its next run to the day after its latest due time. The polling
  // thread calls this; tests that move the clock call it directly.
  void poll();

 private:
  struct Entry {
    int hour = 0, minute = 0, offset = 0;
    double next = 0;
    Job job;
    std::shared_ptr<std::atomic<bool>> active;
  };
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Entry> jobs_;
  std::thread thread_;
  base::ThreadGroup runs_;  // after mutex_ and jobs_: joined before they go
  bool stopping_ = false;
  bool running_ = false;
};

}  // namespace server
