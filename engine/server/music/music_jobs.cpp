#include "server/music/music_jobs.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/errors.h"
#include "base/log.h"
#include "server/music/music_jobs_testing.h"

namespace server::music::music_jobs {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, MusicProgress> progress_by_track;
  std::set<std::string> cancelled_tracks;
  std::multiset<std::string> busy_tracks;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every thread that may still touch it at exit
  return *r;
}

double epoch_now() {
  return std::chrono::duration<double>(base::env::now().time_since_epoch()).count();
}

// The music worker: one detached thread fed in order. It is never joined, so
// a long take cannot hold up the engine's exit.
class Worker {
 public:
  void submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_all();
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      try {
        job();
      } catch (const std::exception& e) {
        base::log::get("server.music.jobs")->error("Music job failed: {}: {}", base::short_type_name(e), e.what());
      } catch (...) {
        base::log::get("server.music.jobs")->error("Music job failed");
      }
      std::lock_guard lock(mu_);
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
  bool busy_ = false;
};

Worker& worker() {
  static Worker* w = new Worker;
  return *w;
}

}  // namespace

void set_progress(const std::string& track_id, const std::string& stage, const std::string& message) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.progress_by_track[track_id] = {stage, message, epoch_now()};
}

std::optional<MusicProgress> get_progress(const std::string& track_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.progress_by_track.find(track_id);
  if (it == r.progress_by_track.end()) return std::nullopt;
  return it->second;
}

void clear_progress(const std::string& track_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.progress_by_track.erase(track_id);
}

void request_cancel(const std::string& track_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.cancelled_tracks.insert(track_id);
  r.progress_by_track[track_id] = {"cancelled", "Cancel requested", epoch_now()};
}

bool consume_cancel(const std::string& track_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.cancelled_tracks.erase(track_id) > 0;
}

void submit(std::function<void()> job) { worker().submit(std::move(job)); }

namespace testing {
bool wait_idle(std::chrono::milliseconds timeout) { return worker().wait_idle(timeout); }
}  // namespace testing

BusyTrack::BusyTrack(std::string track_id) : track_id_(std::move(track_id)) {
  std::lock_guard lock(registry().mu);
  registry().busy_tracks.insert(track_id_);
}

BusyTrack::~BusyTrack() {
  std::lock_guard lock(registry().mu);
  auto& busy = registry().busy_tracks;
  if (auto it = busy.find(track_id_); it != busy.end()) busy.erase(it);
}

bool is_busy(const std::string& track_id) {
  std::lock_guard lock(registry().mu);
  return registry().busy_tracks.count(track_id) > 0;
}

}  // namespace server::music::music_jobs
