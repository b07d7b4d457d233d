// The job calls of the avatar-engine client: submit, poll to a final state,
// the per-project list of speech jobs in flight, and their cancellation.
#include "server/connections/pellowin_client.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"
#include "server/connections/pellowin_transport.h"

namespace server::connections::pellowin_client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return base::log::get("server.connections.pellowin_client"); }

// The state's "status" when it is a text; anything else reads as running.
std::string status_of(const json& state) {
  auto it = state.find("status");
  return it != state.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives the id as plain text: "a1" is returned without JSON quotes and the integer 42 becomes
// "42". Any other type, such as 4.5 or null, is refused like a missing id.
std::string job_id_of(const json& answer, const std::string& path) {
  if (answer.is_object()) {
    auto it = answer.find("job_id");
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
    if (it != answer.end() && it->is_number_integer()) return it->dump();
  }
  throw PellowinProtocolError("the answer of " + path + " has no \"job_id\"");
}

// An error that is not a text, such as an object, is given as its JSON text, so no detail is lost.
std::string failure_detail(const json& state) {
  auto it = state.find("error");
  if (it == state.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// ---- .active_tts_jobs ----

std::mutex& active_jobs_mutex() {
  static std::mutex m;
  return m;
}

// Adds or removes one id under the process-wide lock; the file stays, an
// empty list included, and is replaced whole so a reader in another process
// sees the old list or the new one.
void change_active_job(const fs::path& project_dir, const std::string& job_id, bool add) {
  // The lock spans reading, changing and writing. Without that, two jobs changing the list
  // together could each write back a version that lacks the other's change.
  std::lock_guard lock(active_jobs_mutex());
  // A set makes both changes repeatable: adding a listed id or erasing an absent one leaves the
  // ids as they were.
  auto ids = read_active_tts_jobs(project_dir);
  if (add) {
    ids.insert(job_id);
  } else {
    ids.erase(job_id);
  }
  json list = json::array();
  for (const auto& id : ids) list.push_back(id);
  base::atomic_write(project_dir / ACTIVE_TTS_JOBS_FILE, base::dumps(list, {.ensure_ascii = false}));
}

// ---- polling ----

json poll_job(const detail::Session& session, const std::string& path) {
  const double start = detail::monotonic_seconds();
  int failures = 0;
  for (;;) {
    // The deadline is checked only between requests, so a request under way is not cut short by it
    // and a final state may still arrive slightly late. The throw sits outside the try below and
    // is never counted as a failed poll.
    if (detail::monotonic_seconds() - start > DEFAULT_POLL_DEADLINE_SECONDS)
      throw PellowinServiceTimeout("job at " + path + " exceeded " +
                                   std::to_string(static_cast<long long>(DEFAULT_POLL_DEADLINE_SECONDS)) +
                                   "s deadline");
    std::optional<base::HttpResponse> answer;
    try {
      answer = detail::send(session, "GET", path, nullptr, DEFAULT_TIMEOUTS);
    } catch (const PellowinServiceError&) {
      // Four failures in a row are tolerated; the fifth leaves with its own error. After a
      // tolerated one, answer stays empty and the loop goes on to the sleep.
      if (++failures >= POLL_MAX_CONSECUTIVE_FAILURES) throw;
    }
    if (answer) {
      // Only an unbroken run counts: four failures, one answer and four more failures do not end
      // the polling.
      failures = 0;
      // Parsing is outside the try, so an unreadable answer ends the polling at once instead of
      // being retried.
      json state = detail::parse_answer(*answer, path);
      if (!state.is_object() || !state.contains("status"))
        throw PellowinProtocolError("the answer of " + path + " has no \"status\"");
      std::string status = status_of(state);
      // Any other status, an unknown word included, means another round until the deadline.
      if (status == "done" || status == "failed") return state;
    }
    detail::sleep_seconds(POLL_INTERVAL_SECONDS);
  }
}

// Submits `body` to `submit_path` and returns the final state; a speech job
// is listed in `active_dir`'s .active_tts_jobs until then.
json run_job(const std::string& submit_path, const std::string& poll_prefix, const json& body,
             const std::optional<fs::path>& active_dir = std::nullopt) {
  // One session serves the submission and all polls, so a changed endpoint does not redirect a job
  // that is already running.
  detail::Session session = detail::open_session();
  json answer = detail::parse_answer(detail::send(session, "POST", submit_path, &body, DEFAULT_TIMEOUTS), submit_path);
  std::string job_id = job_id_of(answer, submit_path);
  // A submit answer that carries "status" is itself taken as the final state; no poll is made and
  // the poll path stays empty.
  const bool final_at_submit = answer.contains("status");
  // The path is built before the id is listed, so an id that is refused here leaves no entry
  // behind.
  std::string poll_path = final_at_submit ? "" : poll_prefix + detail::path_segment(job_id);

  if (active_dir) change_active_job(*active_dir, job_id, true);
  json state;
  try {
    state = final_at_submit ? answer : poll_job(session, poll_path);
  } catch (...) {
    if (active_dir) {
      // The inner try keeps a failure to unlist from replacing the error that ended the job. It is
      // only logged, and the bare throw below then passes on the original exception.
      try {
        change_active_job(*active_dir, job_id, false);
      } catch (const std::exception& e) {
        logger()->warn("could not unlist tts job {}: {}", job_id, e.what());
      }
    }
    throw;
  }
  // Unlisting comes before the check for "failed", so a failed job does not stay in the list.
  if (active_dir) change_active_job(*active_dir, job_id, false);
  if (status_of(state) == "failed") throw PellowinJobFailed(job_id, failure_detail(state));
  return state;
}

// Expects an object as `state`; job_id_of and poll_job make sure of that. A member of the wrong
// type counts as missing: "results": null gives nullopt, while an empty list is returned as it is.
std::optional<json> member_if(const json& state, const char* key, bool want_list) {
  auto it = state.find(key);
  if (it == state.end() || (want_list ? !it->is_array() : !it->is_object())) return std::nullopt;
  return *it;
}

json speech_job_body(const SpeechJob& job) {
  json body = {{"text", job.text},
               {"output_path", job.output_path},
               {"speed", job.speed},
               {"nfe_steps", job.nfe_steps},
               {"voice_id", job.voice_id}};
  if (job.target_duration) body["target_duration"] = *job.target_duration;
  return body;
}

}  // namespace

std::optional<json> synthesize_batch(const std::vector<SpeechJob>& jobs, const SpeechModel& model,
                                     const std::optional<fs::path>& project_dir) {
  // Starting from an explicit array makes an empty job list go out as [] and not as null.
  json batch = json::array();
  for (const auto& job : jobs) batch.push_back(speech_job_body(job));
  json body = {{"batch", batch},
               {"model", model.model},
               {"ref_audio", detail::nullable(model.ref_audio)},
               {"device", model.device}};
  return member_if(run_job("/tts/generate", "/tts/jobs/", body, project_dir), "results", true);
}

std::optional<json> synthesize_single(const SpeechJob& job, const SpeechModel& model,
                                      const std::optional<fs::path>& project_dir) {
  auto results = synthesize_batch({job}, model, project_dir);
  // front() on an empty array is undefined, so the empty list has to be caught first.
  if (!results || results->empty()) return std::nullopt;
  return results->front();
}

std::optional<json> lipsync(const LipsyncRequest& r) {
  json body = {{"mode", r.mode},
               {"audio_path", r.audio_path},
               {"output_path", r.output_path},
               {"video_path", detail::nullable(r.video_path)},
               {"image_path", detail::nullable(r.image_path)},
               {"unet_model", detail::nullable(r.unet_model)},
               {"parsing_mode", r.parsing_mode},
               {"batch_size", r.batch_size},
               {"enhance_face", r.enhance_face}};
  if (r.trim_audio_silence) body["trim_audio_silence"] = *r.trim_audio_silence;
  // No folder is passed, so this job is not listed in .active_tts_jobs and cancel_project_tts_jobs
  // does not reach it. The same holds for the lip-sync batch and enhancement jobs.
  return member_if(run_job("/lipsync/generate", "/lipsync/jobs/", body), "result", false);
}

std::optional<json> lipsync_batch(const std::vector<LipsyncJob>& jobs, const LipsyncBatchOptions& options) {
  json list = json::array();
  for (const auto& job : jobs)
    list.push_back({{"video_path", job.video_path},
                    {"audio_path", job.audio_path},
                    {"output_path", job.output_path},
                    {"master_output_path", job.master_output_path}});
  json body = {{"jobs", list},
               {"unet_model", detail::nullable(options.unet_model)},
               {"parsing_mode", options.parsing_mode},
               {"batch_size", options.batch_size},
               {"bbox_shift", options.bbox_shift}};
  return member_if(run_job("/lipsync/generate/batch", "/lipsync/jobs/batch/", body), "results", true);
}

void enhance_batch(const std::vector<EnhanceJob>& jobs, double strength, int64_t batch_size,
                   const std::optional<std::string>& model) {
  json list = json::array();
  // The JSON library turns braced pairs that each start with a text into an object, so every job
  // becomes an object with two members, not a nested list.
  for (const auto& job : jobs) list.push_back({{"input_path", job.input_path}, {"output_path", job.output_path}});
  json body = {{"jobs", list}, {"strength", strength}, {"batch_size", batch_size}};
  if (model) body["model"] = *model;
  // The final state is dropped, but a failed job still reaches the caller as PellowinJobFailed.
  run_job("/enhance/generate", "/enhance/jobs/", body);
}

// Takes no lock itself, because change_active_job calls it while holding the mutex, which is not
// recursive.
std::set<std::string> read_active_tts_jobs(const fs::path& project_dir) {
  std::set<std::string> ids;
  auto text = base::read_text(project_dir / ACTIVE_TTS_JOBS_FILE);
  if (!text) return ids;
  auto doc = json::parse(*text, nullptr, false);
  // Text that did not parse gives a discarded value, which is no array either, so this one test
  // covers both cases.
  if (!doc.is_array()) return ids;
  for (const auto& id : doc)
    if (id.is_string()) ids.insert(id.get<std::string>());
  return ids;
}

void cancel_project_tts_jobs(const fs::path& project_dir) noexcept {
  try {
    auto ids = read_active_tts_jobs(project_dir);
    // Leaving before the session is opened means that a project without listed jobs needs no
    // registry lookup.
    if (ids.empty()) return;
    detail::Session session = detail::open_session();
    for (const auto& id : ids) {
      // Each id has its own try, so one failed cancellation does not keep the remaining jobs from
      // being asked to stop.
      try {
        // Any status means the engine heard the request; only a failed transport counts.
        detail::exchange(session, "POST", "/tts/jobs/" + detail::path_segment(id) + "/cancel", nullptr,
                         CANCEL_TIMEOUTS);
      } catch (const std::exception& e) {
        logger()->warn("cancel of tts job {} failed: {}", id, e.what());
      }
    }
  } catch (const std::exception& e) {
    // Building or writing the warning can throw as well, and an exception leaving this noexcept
    // function would end the program.
    try {
      logger()->warn("cancel_project_tts_jobs failed for {}: {}", project_dir.string(), e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace server::connections::pellowin_client
