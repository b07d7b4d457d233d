// The master and analyze routes of a music track: mastering to a delivery
// target from the unmastered draft, and the technical report of its audio.
#include <nlohmann/json.hpp>

#include "api/music_arrangement.h"
#include "domain/rendering/media_probe.h"
#include "server/music/music_errors.h"
#include "server/music/music_jobs.h"
#include "api/music_routes.h"
#include "api/music_reference.h"
#include "server/music_mastering/music_mastering.h"
#include "server/music_store.h"
#include "tessarine_shared/http_error.h"

namespace api::music {

using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;
namespace mastering = server::music_mastering;

namespace {

// Every listed setting must be a number before anything is written or run.
void require_numbers(const json& settings, std::initializer_list<const char*> fields) {
  try {
    // Called only for its exception; the parsed number is dropped.
    for (const char* field : fields) mastering::setting_number(settings, field);
  } catch (const mastering::MasteringSettingsError& e) {
    throw HttpError(400, e.what());
  }
}

// Runs the whole mastering inside the request: pick a source, check the settings, mark the track,
// snapshot, render, analyze, then store the result.
Response master(server::music::music_jobs::MusicJobs& jobs, Request& request) {
  const std::string id = request.path_param("track_id");
  const json settings = optional_body_object(request);
  const json track = server::music::_read(id);
  // The draft goes first because a finished run points `file_path` at the master; a second run
  // starting there would process already mastered audio.
  auto source = server::music::library_file(track, "draft_file_path");
  if (!source) source = server::music::library_file(track, "file_path");
  if (!source) {
    server::music::update_track(id, [](json& record) {
      record["mastering_status"] = "error";
      record["error"] = "No generated draft file to master";
    });
    throw HttpError(400, "No generated draft file to master");
  }
  // Stands before the first "mastering" write, so a bad setting answers 400 and leaves the record
  // as it was.
  require_numbers(settings, {"loudness_i", "true_peak", "lra", "stereo_width"});

  // From the first write to the last, the stale-job rule must not end it.
  server::music::music_jobs::BusyTrack busy(jobs, id);
  server::music::update_track(id, [&](json& record) {
    record["mastering_status"] = "mastering";
    record["status"] = "mastering";
    record["mastering_settings"] = settings;
  });
  // Records the error, then returns the exception for the caller to throw, which keeps `throw`
  // visible at each point of failure.
  auto fail = [&](const std::string& message) {
    server::music::update_track(id, [&](json& record) {
      record["mastering_status"] = "error";
      record["status"] = "error";
      record["error"] = message;
    });
    return HttpError(500, message);
  };
  const fs::path destination = server::music::_output_path(id, "master");
  try {
    // Must precede the final update, which replaces `file_path` with the master.
    server::music::update_track(id, [](json& record) { server::music::_snapshot_version(record, "pre_master"); });
    const mastering::MasterOutcome outcome = mastering::_master_audio(*source, destination, settings);
    if (!outcome.mastered) throw fail("Mastering failed: " + outcome.error);
    json report, analysis_status = "ready";
    // A failed analysis does not undo the mastering: the track still ends "mastered", with
    // `analysis_status` "error" and a report holding just the time and the warning.
    try {
      report = mastering::_analyze_audio(destination, settings, domain::rendering::probe_format_and_streams);
    } catch (const std::exception& e) {
      analysis_status = "error";
      report = {{"created_at", server::music::_now()}, {"warnings", json::array({e.what()})}};
    }
    // A single update, so the new path, statuses and report appear together; `draft_file_path`
    // stays untouched for the next run.
    server::music::update_track(id, [&](json& record) {
      record["mastered_file_path"] = destination.string();
      record["file_path"] = destination.string();
      record["mastering_status"] = "mastered";
      record["status"] = "mastered";
      record["analysis_status"] = analysis_status;
      record["quality_report"] = report;
      record["error"] = nullptr;
    });
  } catch (const HttpError&) {
    // Passed on unchanged because `fail` has already written its message; the general handler
    // below would record it again.
    throw;
  } catch (const server::music::MusicError&) {
    throw;
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  return tessarine_shared::json_response(
      json{{"status", "mastered"}, {"id", id}, {"file_path", destination.string()}}, 202);
}

// Reports on the track's active audio and touches `analysis_status`, `quality_report` and `error`,
// but not `status`, so a failed analysis leaves a mastered track "mastered".
Response analyze(Request& request) {
  const std::string id = request.path_param("track_id");
  const json body = optional_body_object(request);
  const json track = server::music::_read(id);
  const auto active = server::music::_active_audio_path(track);
  if (!active) {
    server::music::update_track(id, [](json& record) {
      record["analysis_status"] = "error";
      record["quality_report"] = {{"created_at", server::music::_now()},
                                  {"warnings", {"No generated audio file to analyze."}}};
    });
    throw HttpError(400, "No generated audio file to analyze");
  }
  const json stored_settings = track.value("mastering_settings", json::object());
  // A non-empty body replaces the stored settings as a whole, without merging: with {"true_peak":
  // -1}, a `loudness_i` saved by an earlier mastering is not used. An empty body falls back to
  // what `master` stored.
  const json settings = !body.empty() ? body : stored_settings;
  require_numbers(settings, {"loudness_i", "true_peak"});
  server::music::update_track(id, [](json& record) { record["analysis_status"] = "analyzing"; });
  json report;
  try {
    // A path outside the library counts as missing: records are client-writable.
    if (!server::music::is_library_file(*active)) throw mastering::AudioFileNotFound(*active);
    report = mastering::_analyze_audio(*active, settings, domain::rendering::probe_format_and_streams);
    // Scored from the track as read at the start of the request, and an empty list with fewer than
    // two sections. `master` does not add this field, so its report replaces one that had it.
    report["boundary_scores"] = _score_arrangement_boundaries(track);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    server::music::update_track(id, [&](json& record) {
      record["analysis_status"] = "error";
      record["quality_report"] = {{"created_at", server::music::_now()}, {"path", *active}, {"warnings", {message}}};
      record["error"] = message;
    });
    throw HttpError(500, message);
  }
  server::music::update_track(id, [&](json& record) {
    record["analysis_status"] = "ready";
    record["quality_report"] = report;
    record["error"] = nullptr;
  });
  return tessarine_shared::json_response(json{{"status", "ready"}, {"id", id}, {"quality_report", report}});
}

}  // namespace

// The master handler keeps a reference to `jobs`, which must therefore outlive the router; analyze
// needs none because it marks no track busy.
void add_mastering_routes(tessarine_shared::Router& router, server::music::music_jobs::MusicJobs& jobs) {
  router.post("/{track_id}/master", [&jobs](Request& r) { return master(jobs, r); });
  router.post("/{track_id}/analyze", analyze);
}

}  // namespace api::music
