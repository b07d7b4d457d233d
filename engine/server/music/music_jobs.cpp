#include "server/music/music_jobs.h"

#include <map>
#include <mutex>
#include <set>

#include "base/env.h"
#include "base/errors.h"
#include "base/held.h"
#include "base/log.h"
#include "base/serial_worker.h"
#include "server/music/music_jobs_testing.h"

namespace server::music::music_jobs {

struct MusicJobs {
  struct Registry {
    std::mutex mu;
    std::map<std::string, MusicProgress> progress_by_track;
    std::set<std::string> cancelled_tracks;
    std::multiset<std::string> busy_tracks;
  };
  Registry registry;
  // Takes and melody jobs one at a time in submission order.
  base::SerialWorker worker{[](const std::exception* e) {
    auto log = base::log::get("server.music.jobs");
    if (e) log->error("Music job failed: {}: {}", base::short_type_name(*e), e->what());
    else log->error("Music job failed");
  }};
};

namespace {

MusicJobs& jobs() {
  return base::Held<MusicJobs>::current([]() -> MusicJobs& {
    // Never destroyed: a job may still be submitted, and the record touched,
    // while the process's statics are destroyed.
    static auto* own = new MusicJobs();
    return *own;
  });
}

MusicJobs::Registry& registry() { return jobs().registry; }

base::SerialWorker& worker() { return jobs().worker; }

double epoch_now() {
  return std::chrono::duration<double>(base::env::now().time_since_epoch()).count();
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

void stop_worker() { worker().stop(); }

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

std::shared_ptr<MusicJobs> new_music_jobs() { return std::make_shared<MusicJobs>(); }

bool is_busy(const std::string& track_id) {
  std::lock_guard lock(registry().mu);
  return registry().busy_tracks.count(track_id) > 0;
}

}  // namespace server::music::music_jobs
