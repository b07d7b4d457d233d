#pragma once
// Media-generation jobs: a request handed to the media engine and recorded as
// a provider-job row. The router and the campaign path both submit here.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/sqlite.h"

namespace server::media_generation_jobs {

// Submits the provider request of `body` (or `body` itself) to the media
// engine, records the job and returns its row. Throws HttpError with the
// route's status and detail (400, 503 and 502 with a detail object, 502 with
// a text).
nlohmann::json submit_media_image(const nlohmann::json& body);

// Asks for an animation of the media engine's image job `source_job_id`,
// records it with "kind" "animation" and returns its row. Throws HttpError
// with the route's status and text detail (400, 503, 502).
nlohmann::json animate_media_job(const std::string& source_job_id, nlohmann::json body);

// A connection to the engine database with its schema in place.
base::Connection open_jobs_db();

// `object[key]`, or null when `object` is no object or lacks it.
nlohmann::json member(const nlohmann::json& object, const char* key);
// The text of `value`, or "" when it is no text.
std::string non_empty_text(const nlohmann::json& value);
// A value for a TEXT column: texts as they are, null as NULL, anything else
// as its JSON text.
std::optional<std::string> column_text(const nlohmann::json& value);

}  // namespace server::media_generation_jobs
