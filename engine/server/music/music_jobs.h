#pragma once
// The in-process record of music jobs: each track's latest progress entry,
// the tracks with a pending cancel request, and the one music worker that
// runs takes and melody jobs one at a time in submission order. Nothing is
// stored; another process (a queued take's child) has its own. The engine's
// services own the engine's one and hand it to the music routes and jobs.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/serial_worker.h"

namespace server::music::music_jobs {

struct MusicProgress {
  std::string stage;
  std::string message;
  double at = 0.0;  // epoch seconds
};

class MusicJobs {
 public:
  MusicJobs();
  // Stops the worker: the running job is waited for.
  ~MusicJobs() = default;
  MusicJobs(const MusicJobs&) = delete;
  MusicJobs& operator=(const MusicJobs&) = delete;

  // Replaces the track's entry, stamped with the clock of the environment seam.
  void set_progress(const std::string& track_id, const std::string& stage, const std::string& message);
  std::optional<MusicProgress> get_progress(const std::string& track_id);
  void clear_progress(const std::string& track_id);

  // Marks a cancel as pending and at once sets the entry to "cancelled" /
  // "Cancel requested".
  void request_cancel(const std::string& track_id);
  // True when a cancel was pending, which it removes.
  bool consume_cancel(const std::string& track_id);

  // Whether a BusyTrack of the track lives.
  bool is_busy(const std::string& track_id);

  // Queues `job` on the music worker (one thread, FIFO). A job's exception is
  // logged and does not stop the worker.
  void submit(std::function<void()> job);

  // Stops the music worker and joins it: jobs not yet started are dropped,
  // the running one is waited for. A later submit starts the worker again.
  void stop_worker();

  // Waits until the worker has no queued or running job; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  friend class BusyTrack;

  std::mutex mu_;
  std::map<std::string, MusicProgress> progress_by_track_;
  std::set<std::string> cancelled_tracks_;
  std::multiset<std::string> busy_tracks_;
  // Last: joined first, so no job outlives the record it writes.
  base::SerialWorker worker_;
};

// Marks the track busy with work that runs inline in this process (a master)
// for its lifetime, so the stale-job rule leaves it alone; not a progress
// entry, so the streams see nothing of it.
class BusyTrack {
 public:
  BusyTrack(MusicJobs& jobs, std::string track_id);
  ~BusyTrack();
  BusyTrack(const BusyTrack&) = delete;
  BusyTrack& operator=(const BusyTrack&) = delete;

 private:
  MusicJobs& jobs_;
  std::string track_id_;
};

}  // namespace server::music::music_jobs
