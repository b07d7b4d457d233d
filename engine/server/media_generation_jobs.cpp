/*
 * Sends image and animation jobs to the media provider and records each accepted job as a row.
 * Both entry points check compatibility first, then make the request, turn the client's errors
 * into a MediaJobError whose kind tells the caller what went wrong, and pass the provider's answer
 * to record_job. The row is written only after the provider has returned a job id, so a refused
 * request leaves none. JSON fields are read through member, which gives null for whatever is
 * absent, so fallbacks can be chained without checks.
 */
#include "server/media_generation_jobs.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"
#include "server/connections/media_client.h"
#include "server/db.h"
#include "server/media_provider_jobs_store.h"

namespace server::media_generation_jobs {

using nlohmann::json;
using Kind = MediaJobError::Kind;
namespace media_client = connections::media_client;
namespace jobs_store = media_provider_jobs_store;

namespace {

// Shared by both entry points: an image submit wraps it in a detail object, an animation sends it
// as plain text.
constexpr const char* INCOMPATIBLE = "Dravimo provider contract is incompatible";

// Whether `value` holds something: not null, not an empty text.
bool present(const json& value) { return !value.is_null() && !(value.is_string() && value.get<std::string>().empty()); }

// Only null and "" fall through to `b`; 0, false and {} count as present. `b` is returned
// unchecked, so a chain may still end in null or "".
json first_present(const json& a, const json& b) { return present(a) ? a : b; }

json provider_detail(const char* code, const std::string& message, const char* remediation) {
  return {{"code", code}, {"owner", "dravimo"}, {"message", message}, {"remediation", remediation}};
}

// Inserts the row of a provider job that `body` asked for; a provider id
// already recorded fails the insert (a constraint error, the generic 500).
json record_job(const json& body, const json& provider_job) {
  // A numeric id counts as present but is not text, so it becomes "" and is refused below.
  std::string provider_id = non_empty_text(first_present(member(provider_job, "id"), member(provider_job, "job_id")));
  if (provider_id.empty()) throw MediaJobError(Kind::ProviderFailed, "Dravimo returned no job id");
  const json context = member(body, "quorvane_context");
  const json provider_request = member(body, "provider_request");
  jobs_store::NewProviderJob job;
  job.provider_job_id = provider_id;
  job.composition_id = column_text(member(body, "composition_id"));
  // The whole body is kept, including the kind and source_job_id that animate_media_job adds
  // before calling.
  job.request = base::dumps(body);
  job.response = base::dumps(provider_job);
  job.status = column_text(first_present(member(provider_job, "status"), "queued"));
  job.project_id = column_text(member(context, "project_id"));
  job.source_scene_id = column_text(member(context, "scene_id"));
  job.source_layer_id = column_text(member(context, "layer_id"));
  job.asset_role = column_text(first_present(member(context, "asset_role"), "visual"));
  // The context's own output type wins, then the body's kind, then "image". An animation without
  // an output type in its context is therefore stored as "animation".
  job.output_type = column_text(first_present(member(context, "output_type"), first_present(member(body, "kind"), "image")));
  job.prompt = column_text(first_present(member(provider_request, "prompt"), member(context, "prompt")));
  job.source_job_id = column_text(member(body, "source_job_id"));
  // Opened only now, so no database connection is held while the provider is being called.
  auto db = open_jobs_db();
  return jobs_store::insert_provider_job(db, job).answer;
}

}  // namespace

// A text detail becomes the error message unchanged, while a structured one is dumped as JSON. The
// detail sits behind a shared pointer, so copies of the exception share it.
MediaJobError::MediaJobError(Kind kind, const json& detail)
    : base::Error(detail.is_string() ? detail.get<std::string>() : base::dumps(detail)),
      kind_(kind),
      detail_(std::make_shared<const json>(detail)) {}

base::Connection open_jobs_db() {
  auto db = get_db();
  init_db(db);
  return db;
}

// A missing key, an explicit null and a parent that is no object all give null, so nested lookups
// need no checks of their own.
json member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

std::string non_empty_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Text is stored without JSON quotes and other values as JSON, so 5 becomes "5". An empty text
// stays "" and does not become NULL.
std::optional<std::string> column_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return base::dumps(value);
}

json submit_media_image(const json& body) {
  // The contract check and the submit both go to the media engine.
  connections::peer_transport::WaitOncePerPeer one_wait_per_peer;
  // A body without the key is itself the request. The contains test is needed because operator[]
  // on a const object requires the key to exist.
  const json provider_request = body.contains("provider_request") ? body["provider_request"] : body;
  const json prompt = member(provider_request, "prompt");
  // Refused before any call to the provider. Trimming serves this test only; the prompt is sent as
  // given.
  if (!prompt.is_string() || base::trim(prompt.get<std::string>()).empty())
    throw MediaJobError(Kind::Invalid, "prompt must be a non-empty string");
  if (!media_client::check_compatibility())
    throw MediaJobError(Kind::Incompatible, provider_detail("media_provider_incompatible", INCOMPATIBLE,
                                         "Check Dravimo /api/v1/provider-manifest and /api/v1/health"));
  json provider_job;
  try {
    provider_job = media_client::submit_image(provider_request);
  } catch (const media_client::MediaProviderError& e) {
    throw MediaJobError(Kind::ProviderFailed, provider_detail("media_provider_request_failed", e.what(),
                                         "Check Dravimo health, manifest compatibility, and provider logs"));
  }
  return record_job(body, provider_job);
}

json animate_media_job(const std::string& source_job_id, json body) {
  connections::peer_transport::WaitOncePerPeer one_wait_per_peer;
  if (!media_client::check_compatibility()) throw MediaJobError(Kind::Incompatible, INCOMPATIBLE);
  json provider_job;
  try {
    provider_job = media_client::animate_job(source_job_id);
  } catch (const media_client::MediaRequestInvalid& e) {
    // A request the client finds invalid is kept apart from a provider failure, so the caller can
    // answer the two differently.
    throw MediaJobError(Kind::Invalid, std::string(e.what()));
  } catch (const media_client::MediaProviderError& e) {
    throw MediaJobError(Kind::ProviderFailed, std::string(e.what()));
  }
  // The same id test as in record_job, made here first to give a message that names the animation.
  if (non_empty_text(first_present(member(provider_job, "id"), member(provider_job, "job_id"))).empty())
    throw MediaJobError(Kind::ProviderFailed, "Dravimo returned no animation job id");
  // Both values replace whatever the caller sent, and must be set before record_job, which reads
  // them for the output type, the source job and the stored request.
  body["kind"] = "animation";
  body["source_job_id"] = source_job_id;
  return record_job(body, provider_job);
}

}  // namespace server::media_generation_jobs
