/*
 * Queues take generation as a background job and lets a client follow or cancel it. There are two
 * sources of truth: the progress that MusicJobs holds while a job is known to it, and the status
 * stored in the track's row. The stream and the status route consult both, so a finished or lost
 * job still gets an answer once its progress is gone. queue_track_job is the shared entry that
 * puts row, cancel flag and progress in order before the worker gets the job.
 */
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/time_text.h"
#include "server/music/music_jobs.h"
#include "api/music_routes.h"
#include "server/music/music_runs.h"
#include "server/music_store.h"
#include "tessarine_shared/event_stream.h"
#include "tessarine_shared/http_error.h"

namespace api::music {

using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

namespace {

// The longest pause between two passes of the stream, and so about how late a new stage can reach
// the client.
constexpr auto POLL = std::chrono::milliseconds(500);
constexpr int64_t STALE_SECONDS = 10;

json text_or_null(const json& record, const char* key) { return record.value(key, json(nullptr)); }

// A missing or non-string status reads as "idle", so callers can compare plain strings.
std::string status_of(const json& record, const char* key = "status") {
  const json v = record.value(key, json(nullptr));
  return v.is_string() ? v.get<std::string>() : "idle";
}

Response accepted(const std::string& track_id) {
  return tessarine_shared::json_response(json{{"status", "generating"}, {"id", track_id}}, 202);
}

Response generate(server::music::music_jobs::MusicJobs& jobs, Request& request) {
  const std::string id = request.path_param("track_id");
  // The job runs after this request has ended, so it holds its own copy of the id. The empty check
  // means no refusal beyond those of queue_track_job.
  queue_track_job(jobs, id, {}, [&jobs, id] { server::music::run_track_generation(jobs, id); });
  return accepted(id);
}

// One pass of the progress stream; false once the stream has said its last.
bool stream_step(server::music::music_jobs::MusicJobs& jobs, tessarine_shared::EventStream& stream,
                 const std::string& track_id, std::string& last_stage) {
  // Live progress is looked at first. The row decides only when there is no new stage, which also
  // ends the stream for a client that connects after the job has finished.
  auto progress = jobs.get_progress(track_id);
  const std::string stage = progress ? progress->stage : "";
  // An event goes out only when the stage changes; a new message within the same stage is not
  // sent.
  if (!stage.empty() && stage != last_stage) {
    if (!stream.send({.data = progress->message, .event = stage})) return false;
    last_stage = stage;
    return !(stage == "done" || stage == "error" || stage == "cancelled");
  }
  auto track = server::music::find_track(track_id);
  // A deleted track ends the stream without a closing event.
  if (!track) return false;
  const std::string status = status_of(*track);
  if (status == "ready" || status == "mastered") {
    (void)stream.send({.data = "Generation complete", .event = "done"});
    return false;
  }
  if (status == "error") {
    const json error = track->value("error", json(nullptr));
    const std::string text = error.is_string() && !error.get<std::string>().empty() ? error.get<std::string>()
                                                                                      : "Generation failed";
    (void)stream.send({.data = text, .event = "error"});
    return false;
  }
  return true;
}

Response stream(server::music::music_jobs::MusicJobs& jobs, Request& request) {
  const std::string id = request.path_param("track_id");
  return tessarine_shared::event_stream_response([&jobs, id](tessarine_shared::EventStream& events) {
    std::string last_stage;
    tessarine_shared::run_event_loop(events, [&](tessarine_shared::EventStream& s, std::chrono::milliseconds wait) {
      if (!stream_step(jobs, s, id, last_stage)) return false;
      // The event loop's own limit wins when it is shorter than the poll interval.
      return s.wait_for(std::min<std::chrono::milliseconds>(POLL, wait));
    });
  });
}

// Only leaves a request for the worker. The row is not changed and nothing here checks that a job
// exists, so the answer is "cancelling" either way.
Response cancel(server::music::music_jobs::MusicJobs& jobs, Request& request) {
  const std::string id = request.path_param("track_id");
  jobs.request_cancel(id);
  return tessarine_shared::json_response(json{{"status", "cancelling"}, {"id", id}});
}

// A job that no worker of this process runs or holds busy and that nobody
// has written for 10 s was lost (an engine restart): it becomes an error.
json after_stale_rule(server::music::music_jobs::MusicJobs& jobs, const std::string& id, json track) {
  const std::string status = status_of(track);
  if (status != "generating" && status != "mastering") return track;
  if (jobs.get_progress(id) || jobs.is_busy(id)) return track;
  auto updated = base::parse_utc_z(track.value("updated_at", std::string()));
  // Without a readable time the age is unknown, so the track is left as it is.
  if (!updated) return track;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(base::env::now().time_since_epoch()).count();
  // A row written 9 seconds ago is left alone; at 10 seconds it becomes an error.
  if (now - *updated < STALE_SECONDS) return track;
  return server::music::update_track(id, [&](json& record) {
    record["status"] = "error";
    record["error"] = "Music job is no longer running. Retry generation.";
    if (status == "mastering") record["mastering_status"] = "error";
  });
}

// Although a GET, this can write: a lost job is turned into an error in the row before the answer
// is built.
Response status(server::music::music_jobs::MusicJobs& jobs, Request& request) {
  const std::string id = request.path_param("track_id");
  json track = after_stale_rule(jobs, id, server::music::_read(id));
  const json report = track.value("quality_report", json(nullptr));
  return tessarine_shared::json_response(json{
      {"id", id},
      {"status", status_of(track)},
      {"mastering_status", status_of(track, "mastering_status")},
      {"file_path",
       server::music::_active_audio_path(track) ? json(*server::music::_active_audio_path(track)) : json(nullptr)},
      {"draft_file_path", text_or_null(track, "draft_file_path")},
      {"mastered_file_path", text_or_null(track, "mastered_file_path")},
      {"analysis_status", status_of(track, "analysis_status")},
      {"quality_report", report.is_null() ? json::object() : report},
      {"error", text_or_null(track, "error")},
  });
}

}  // namespace

void queue_track_job(server::music::music_jobs::MusicJobs& jobs, const std::string& track_id,
                     const std::function<void(const json&)>& check, std::function<void()> job) {
  const json track = server::music::_read(track_id);
  if (status_of(track) == "generating") throw HttpError(409, "Already generating");
  // Runs before the first write, so a refusal leaves the row and the progress untouched.
  if (check) check(track);
  server::music::update_track(track_id, [](json& record) {
    record["status"] = "generating";
    record["error"] = nullptr;
  });
  jobs.consume_cancel(track_id);  // a cancel from before this request is not for this job
  // Must come before submit: a worker could start at once, and "queued" would then overwrite the
  // stage it had reported.
  jobs.set_progress(track_id, "queued", "Waiting for a worker slot");
  jobs.submit(std::move(job));
}

// The handlers keep a reference to `jobs`, which therefore has to outlive the router.
void add_take_routes(tessarine_shared::Router& router, server::music::music_jobs::MusicJobs& jobs) {
  router.post("/{track_id}/generate", [&jobs](Request& r) { return generate(jobs, r); });
  router.get("/{track_id}/stream", [&jobs](Request& r) { return stream(jobs, r); });
  router.post("/{track_id}/cancel", [&jobs](Request& r) { return cancel(jobs, r); });
  router.get("/{track_id}/status", [&jobs](Request& r) { return status(jobs, r); });
}

}  // namespace api::music
