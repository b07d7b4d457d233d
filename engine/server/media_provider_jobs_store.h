#pragma once
// Jobs of the media-generation provider (`media_provider_jobs`): what was
// asked, the provider's last answer, and the library asset a finished job
// became. Every call runs on the caller's connection.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/sqlite.h"

namespace server::media_provider_jobs_store {

struct ProviderJob {
  std::string id, provider_job_id;
  std::optional<std::string> composition_id, asset_id;
  // The row as the API answers it: every column, with "request" and
  // "response" parsed (text that is not JSON reads as discarded).
  nlohmann::json answer;
};

// The columns of a new job; `request` and `response` are JSON texts.
struct NewProviderJob {
  std::string provider_job_id, request, response;
  std::optional<std::string> composition_id, status, project_id, source_scene_id, source_layer_id, asset_role,
      output_type, prompt, source_job_id;
};

// The job with that id, or nullopt.
std::optional<ProviderJob> find_provider_job(base::Connection& db, const std::string& id);

// Inserts a job "media_" and 12 hex digits, created and updated now, and
// returns it. A provider job id already recorded throws base::SqliteError
// (a constraint error).
ProviderJob insert_provider_job(base::Connection& db, const NewProviderJob& job);

// Records the provider's latest answer; status and artifact digest change
// only when given. Stamps updated_at.
void update_provider_job(base::Connection& db, const std::string& id, const std::string& response,
                         const std::optional<std::string>& status, const std::optional<std::string>& artifact_sha256);

// Sets the job's asset only while it has none; true when this call set it.
bool attach_provider_job_asset(base::Connection& db, const std::string& id, const std::string& asset_id);

}  // namespace server::media_provider_jobs_store
