/*
 * Keeps each track's progress, pending cancels and busy marks behind one mutex, and passes jobs to
 * a serial worker without holding that mutex, so a running job can report progress without
 * deadlock. A cancel is a flag and interrupts nothing: the job has to poll consume_cancel at
 * points of its own choosing.
 */
#include "server/music/music_jobs.h"

#include "base/env.h"
#include "base/errors.h"
#include "base/log.h"

namespace server::music::music_jobs {

namespace {

double epoch_now() {
  return std::chrono::duration<double>(base::env::now().time_since_epoch()).count();
}

}  // namespace

MusicJobs::MusicJobs()
    : worker_([](const std::exception* e) {
        // A null `e` carries neither type nor text, hence the plain line below.
        auto log = base::log::get("server.music.jobs");
        if (e) log->error("Music job failed: {}: {}", base::short_type_name(*e), e->what());
        else log->error("Music job failed");
      }) {}

void MusicJobs::set_progress(const std::string& track_id, const std::string& stage, const std::string& message) {
  std::lock_guard lock(mu_);
  progress_by_track_[track_id] = {stage, message, epoch_now()};
}

std::optional<MusicProgress> MusicJobs::get_progress(const std::string& track_id) {
  std::lock_guard lock(mu_);
  auto it = progress_by_track_.find(track_id);
  if (it == progress_by_track_.end()) return std::nullopt;
  return it->second;
}

void MusicJobs::clear_progress(const std::string& track_id) {
  std::lock_guard lock(mu_);
  progress_by_track_.erase(track_id);
}

void MusicJobs::request_cancel(const std::string& track_id) {
  std::lock_guard lock(mu_);
  cancelled_tracks_.insert(track_id);
  progress_by_track_[track_id] = {"cancelled", "Cancel requested", epoch_now()};
}

bool MusicJobs::consume_cancel(const std::string& track_id) {
  std::lock_guard lock(mu_);
  // Test and removal share one lock, so a single request stops one poller; the "cancelled"
  // progress entry stays.
  return cancelled_tracks_.erase(track_id) > 0;
}

bool MusicJobs::is_busy(const std::string& track_id) {
  std::lock_guard lock(mu_);
  return busy_tracks_.count(track_id) > 0;
}

void MusicJobs::submit(std::function<void()> job) { worker_.submit(std::move(job)); }

void MusicJobs::stop_worker() { worker_.stop(); }

bool MusicJobs::wait_idle(std::chrono::milliseconds timeout) { return worker_.wait_idle(timeout); }

BusyTrack::BusyTrack(MusicJobs& jobs, std::string track_id) : jobs_(jobs), track_id_(std::move(track_id)) {
  std::lock_guard lock(jobs_.mu_);
  jobs_.busy_tracks_.insert(track_id_);
}

BusyTrack::~BusyTrack() {
  std::lock_guard lock(jobs_.mu_);
  auto& busy = jobs_.busy_tracks_;
  // Erases by iterator, because erasing by key would drop every copy: with two BusyTracks on one
  // track, the first to end would make it look idle.
  if (auto it = busy.find(track_id_); it != busy.end()) busy.erase(it);
}

}  // namespace server::music::music_jobs
