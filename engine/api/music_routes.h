#pragma once
// The music router's routes of takes, reference tracks and melody tools;
// the library router (api/music.h) declares them.
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/music/music_jobs.h"
#include "tessarine_shared/router.h"

namespace api::music {

// POST /{track_id}/generate, GET /{track_id}/stream, POST /{track_id}/cancel,
// GET /{track_id}/status.
void add_take_routes(tessarine_shared::Router& router, server::music::music_jobs::MusicJobs& jobs);

// POST /{track_id}/reference, /reference/stems-preview, /reference/stems-commit
// and /import-stems.
void add_reference_routes(tessarine_shared::Router& router);

// POST /voice-to-instrument and the track's melody routes.
void add_melody_routes(tessarine_shared::Router& router, server::music::music_jobs::MusicJobs& jobs);

// The composition lanes (api/music_stems.h), arrangement plans and video
// cues (api/music_arrangement.h), and master and analyze.
void add_stem_routes(tessarine_shared::Router& router);
void add_arrangement_routes(tessarine_shared::Router& router);
void add_mastering_routes(tessarine_shared::Router& router, server::music::music_jobs::MusicJobs& jobs);

// The request's JSON body as an object: {} for an empty or null body, a 422
// for a body that is some other value.
nlohmann::json optional_body_object(tessarine_shared::Request& request);

// Queues a job of the track on the music worker of `jobs`: 404 for a missing
// track, 409 "Already generating" for one that is "generating", then `check`
// (which throws its own refusal), then status "generating" with no error is
// stored, a stale cancel is cleared and "queued" recorded.
void queue_track_job(server::music::music_jobs::MusicJobs& jobs, const std::string& track_id,
                     const std::function<void(const nlohmann::json&)>& check, std::function<void()> job);

}  // namespace api::music
