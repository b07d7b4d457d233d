#pragma once
// The in-process record of music jobs: each track's latest progress entry,
// the tracks with a pending cancel request, and the one music worker that
// runs takes and melody jobs one at a time in submission order. Nothing is
// stored; another process (a queued take's child) has its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace server::music::music_jobs {

struct MusicProgress {
  std::string stage;
  std::string message;
  double at = 0.0;  // epoch seconds
};

// Replaces the track's entry, stamped with the clock of the environment seam.
void set_progress(const std::string& track_id, const std::string& stage, const std::string& message);
std::optional<MusicProgress> get_progress(const std::string& track_id);
void clear_progress(const std::string& track_id);

// Marks a cancel as pending and at once sets the entry to "cancelled" /
// "Cancel requested".
void request_cancel(const std::string& track_id);
// True when a cancel was pending, which it removes.
bool consume_cancel(const std::string& track_id);

// Marks the track busy with work that runs inline in this process (a master)
// for its lifetime, so the stale-job rule leaves it alone; not a progress
// entry, so the streams see nothing of it.
class BusyTrack {
 public:
  explicit BusyTrack(std::string track_id);
  ~BusyTrack();
  BusyTrack(const BusyTrack&) = delete;
  BusyTrack& operator=(const BusyTrack&) = delete;

 private:
  std::string track_id_;
};
bool is_busy(const std::string& track_id);

// Queues `job` on the music worker (one thread, FIFO). A job's exception is
// logged and does not stop the worker.
void submit(std::function<void()> job);

// Stops the music worker and joins it: jobs not yet started are dropped,
// the running one is waited for. A later submit starts the worker again.
void stop_worker();

// The record and the worker above. The engine's services hold one (base::Held)
// for their life; without them the process's own is used.
struct MusicJobs;
std::shared_ptr<MusicJobs> new_music_jobs();

}  // namespace server::music::music_jobs
