#pragma once
// What the jobs of the music worker share: reporting a stage (progress entry
// and log line), writing the fields a job sets onto the track as read again,
// and the end of a job.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/music/music_jobs.h"
#include "server/music/music_runs.h"

namespace server::music {

// The fields of a successful take whose audio is `file`.
nlohmann::json success_fields(const std::filesystem::path& file);

// Applies `changes` to `record`: top-level fields, except
// "melody_render_path", which goes into the reference analysis.
void apply_changes(nlohmann::json& record, const nlohmann::json& changes);

class JobReporter {
 public:
  JobReporter(music_jobs::MusicJobs& jobs, std::string track_id, LogFn log);
  // A job's pending cancel never outlives it: the next take is the user's.
  ~JobReporter();
  JobReporter(const JobReporter&) = delete;
  JobReporter& operator=(const JobReporter&) = delete;

  music_jobs::MusicJobs& jobs() { return jobs_; }

  // set_progress, and the message to the log callback.
  void report(const std::string& stage, const std::string& message);
  // Applies `changes` to the track read again; nullopt (and the entry
  // cleared) when the track was deleted meanwhile.
  std::optional<nlohmann::json> write(const nlohmann::json& changes);
  // An early stop: `fields` join `changes`, which are written, then the
  // stage is reported; the entry stays for the streams to read.
  void stop(nlohmann::json& changes, const nlohmann::json& fields, const std::string& stage,
            const std::string& message);
  // An early stop with status "error" and `error`, reporting `message`.
  void refuse(nlohmann::json& changes, const std::string& error, const std::string& message) {
    stop(changes, {{"status", "error"}, {"error", error}}, "error", message);
  }
  // The take's outcome in `changes`: its audio, or `no_output_error` with
  // the stage "error" "Generation returned no output".
  void conclude(nlohmann::json& changes, const std::optional<std::filesystem::path>& result,
                const std::string& no_output_error);
  // A failure inside the job: its message is the track's error and the stage's.
  void fail(nlohmann::json& changes, const std::exception& e);
  // The final write; then the entry is cleared unless the stored status is
  // "generating" or "mastering".
  void finish(const nlohmann::json& changes);

 private:
  music_jobs::MusicJobs& jobs_;
  std::string track_id_;
  LogFn log_;
};

}  // namespace server::music
