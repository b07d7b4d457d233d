/*
 * Carries a music job from its progress messages to its stored result. A job gathers its outcome
 * in one `changes` object, through conclude or fail, and finish then writes it to the track and
 * settles the progress entry. stop is the shorter way out, writing at once and leaving the entry
 * in place.
 */
#include "server/music/job_support.h"

#include "server/music/music_jobs.h"
#include "server/music_store.h"
#include "server/music/music_errors.h"

namespace server::music {

using nlohmann::json;

json success_fields(const std::filesystem::path& file) {
  return {{"status", "ready"},         {"file_path", file.string()}, {"draft_file_path", file.string()},
          {"mastered_file_path", nullptr}, {"mastering_status", "idle"}, {"error", nullptr}};
}

void apply_changes(json& record, const json& changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (it.key() == "melody_render_path") {
      // operator[] creates a missing analysis as null, which the next line turns into an object
      // along with other non-object values.
      json& analysis = record["reference_analysis"];
      if (!analysis.is_object()) analysis = json::object();
      analysis["melody_render_path"] = *it;
    } else {
      record[it.key()] = *it;
    }
  }
}

JobReporter::JobReporter(music_jobs::MusicJobs& jobs, std::string track_id, LogFn log)
    : jobs_(jobs), track_id_(std::move(track_id)), log_(std::move(log)) {}

JobReporter::~JobReporter() { jobs_.consume_cancel(track_id_); }

void JobReporter::report(const std::string& stage, const std::string& message) {
  jobs_.set_progress(track_id_, stage, message);
  if (log_) log_(message);
}

std::optional<json> JobReporter::write(const json& changes) {
  try {
    return update_track(track_id_, [&](json& record) { apply_changes(record, changes); });
  } catch (const MusicError& e) {
    // Only a missing track is absorbed; other errors reach the caller.
    if (e.kind() != MusicError::Kind::Missing) throw;
    jobs_.clear_progress(track_id_);  // the track is gone: nothing to write, nothing to show
    return std::nullopt;
  }
}

void JobReporter::stop(json& changes, const json& fields, const std::string& stage, const std::string& message) {
  changes.update(fields);
  // When the track is gone, write has just cleared the entry, and reporting would bring it back.
  if (write(changes)) report(stage, message);
}

void JobReporter::conclude(json& changes, const std::optional<std::filesystem::path>& result,
                           const std::string& no_output_error) {
  // Nothing is stored yet: the outcome waits in `changes` for finish.
  if (result) {
    changes.update(success_fields(*result));
    report("done", "Generation complete");
  } else {
    changes.update({{"status", "error"}, {"error", no_output_error}});
    report("error", "Generation returned no output");
  }
}

void JobReporter::fail(json& changes, const std::exception& e) {
  changes.update({{"status", "error"}, {"error", e.what()}});
  report("error", e.what());
}

void JobReporter::finish(const json& changes) {
  auto stored = write(changes);
  if (!stored) return;
  // The stored record decides, not `changes`, which need not hold a status. A missing status reads
  // as null and clears the entry.
  const json status = stored->value("status", json(nullptr));
  if (status != "generating" && status != "mastering") jobs_.clear_progress(track_id_);
}

}  // namespace server::music
