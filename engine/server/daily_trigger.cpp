/*
 * Keeps a table of daily jobs with their next due times and starts those whose time has come.
 * loop() runs on one thread and calls poll() about twice a second; poll() moves the due time on
 * and hands the job to a thread in runs_. mutex_ guards the table and both flags, while the jobs
 * run without it.
 */
#include "server/daily_trigger.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>

#include "base/env.h"
#include "base/log.h"
#include "base/time_text.h"

namespace server {
namespace {

constexpr double DAY = 86400.0;
constexpr auto POLL_EVERY = std::chrono::milliseconds(500);

// The first instant at or after `now` that reads hour:minute at `offset`.
double next_at_or_after(double now, int hour, int minute, int offset) {
  // With now 100000, offset 3600 and 09:00, local is 103600, its midnight 86400 and the result
  // 86400 + 32400 - 3600 = 115200. For 02:00 the sum 90000 has passed, so a day is added: 176400.
  const double local = now + offset;
  const double day_start = std::floor(local / DAY) * DAY;
  double at = day_start + hour * 3600.0 + minute * 60.0 - offset;
  if (at < now) at += DAY;
  return at;
}

}  // namespace

DailyTrigger::~DailyTrigger() { shutdown(); }

void DailyTrigger::start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  if (thread_.joinable()) thread_.join();
  stopping_ = false;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

void DailyTrigger::shutdown() {
  bool was_running;
  {
    // The lock ends before the join, because loop() must take it again to see stopping_.
    std::lock_guard lock(mutex_);
    was_running = running_;
    stopping_ = true;
    running_ = false;
  }
  wake_.notify_all();
  if (was_running && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  runs_.join_all();
}

bool DailyTrigger::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void DailyTrigger::add_daily(const std::string& id, int hour, int minute, int utc_offset_seconds, Job job) {
  std::lock_guard lock(mutex_);
  Entry entry;
  entry.hour = hour;
  entry.minute = minute;
  entry.offset = utc_offset_seconds;
  entry.next = next_at_or_after(base::epoch_seconds(base::env::now()), hour, minute, utc_offset_seconds);
  entry.job = std::move(job);
  // A replaced job that is still running keeps counting as its instance.
  auto old = jobs_.find(id);
  entry.active = old != jobs_.end() ? old->second.active : std::make_shared<std::atomic<bool>>(false);
  jobs_[id] = std::move(entry);
}

bool DailyTrigger::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  return jobs_.erase(id) > 0;
}

std::optional<double> DailyTrigger::next_run(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.next;
}

void DailyTrigger::poll() {
  auto log = base::log::get("quorvane.queue");
  std::lock_guard lock(mutex_);
  const double now = base::epoch_seconds(base::env::now());
  for (auto& [id, entry] : jobs_) {
    if (now < entry.next) continue;
    // At two days and 120 s past next, latest is next plus two days, so one run starts, 120 s
    // late.
    const double latest = entry.next + std::floor((now - entry.next) / DAY) * DAY;
    // Moved on before the checks below, so a refused run is dropped and not tried again at the
    // next poll.
    entry.next = latest + DAY;
    if (now - latest > GRACE_SECONDS) {
      log->warn("Run of job \"{}\" was missed by {:.0f} s", id, now - latest);
      continue;
    }
    bool idle = false;
    if (!entry.active->compare_exchange_strong(idle, true)) {
      log->warn("Job \"{}\" is still running; this run is skipped", id);
      continue;
    }
    // The job and its flag are captured by copy, so remove() or a replacement cannot take them
    // from a running thread.
    runs_.spawn([job = entry.job, active = entry.active, id = id] {
      try {
        job();
      } catch (const std::exception& e) {
        base::log::get("quorvane.queue")->error("Job \"{}\" failed: {}", id, e.what());
      }
      *active = false;
    });
  }
}

void DailyTrigger::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // poll() locks the same mutex, which is not recursive.
    lock.unlock();
    poll();
    lock.lock();
    wake_.wait_for(lock, POLL_EVERY, [this] { return stopping_; });
  }
}

}  // namespace server
