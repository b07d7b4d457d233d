#pragma once
// Router of the API family: media generation through the media engine.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tessarine_shared/router.h"

namespace server::routes {

// The router with its own prefix "/media-generation" and tag "media-generation"; create_app mounts it.
tessarine_shared::Router media_generation_router();

// The in-process form of POST /media-generation/images, for the campaign
// path: submits the provider request of `body` to the media engine, records
// the job and returns its row. Throws HttpError with the route's status and
// detail (400, 503 and 502 with a detail object, 502 with a text).
nlohmann::json submit_media_image(const nlohmann::json& body);

// The in-process form of POST /media-generation/<source_job_id>/animate:
// asks for an animation of the media engine's image job `source_job_id`,
// records it with "kind" "animation" and returns its row. Throws HttpError
// with the route's status and text detail (400, 503, 502).
nlohmann::json animate_media_job(const std::string& source_job_id, nlohmann::json body);

}  // namespace server::routes
