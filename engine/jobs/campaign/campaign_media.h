#pragma once
// Campaign media requests: the visual intents a campaign carries beside its
// storyboard (an image from a prompt, or an animation of an existing image
// job) handed to the media-generation jobs after a commit, each job
// recorded with the intent as its provenance.
#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace jobs::campaign {

// A media request that is not one; its message says why.
Q_ERROR(MediaRequestRefused, base::Error);

// Every check a request must pass, in order; throws MediaRequestRefused with
// the first failure's message ("media requests must be objects" for anything
// that is not an object). Writes nothing.
void validate_media_request(const nlohmann::json& request);

// Validates and submits the requests one at a time, in order: an image
// through submit_media_image, an animation through animate_media_job.
// Returns one target per request {"scene_id", "layer_id", "asset_role",
// "output_type", "job_id", "composition_id"}. A failing request ends the call
// (MediaRequestRefused for a bad request; the media jobs' MediaJobError
// passes through) and leaves the earlier jobs submitted.
nlohmann::ordered_json dispatch_media_requests(const std::string& project_id, const nlohmann::json& requests);

}  // namespace jobs::campaign
