#pragma once
// Router of the API family: media generation through the media engine.
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "server/media_generation_jobs.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/media-generation" and tag "media-generation"; create_app mounts it.
tessarine_shared::Router media_generation_router();

// Runs `work` and answers the media jobs' refusals with their statuses and
// details: invalid 400, an incompatible media engine 503, its failure 502.
template <class Work>
auto answering_media_job_errors(Work&& work) -> decltype(work()) {
  using server::media_generation_jobs::MediaJobError;
  try {
    return std::forward<Work>(work)();
  } catch (const MediaJobError& e) {
    const int status = e.kind() == MediaJobError::Kind::Invalid ? 400
                       : e.kind() == MediaJobError::Kind::Incompatible ? 503
                                                                        : 502;
    throw tessarine_shared::HttpError(status, e.detail());
  }
}

}  // namespace api
