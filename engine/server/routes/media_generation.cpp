/*
 * Carries a media job from request to finished composition layer over HTTP. Submitting and
 * animating call the provider first and then store the request and its answer through record_job.
 * Polling refreshes that row, materialize turns one artifact into a library asset, and attach puts
 * the asset on a layer, which needs materialize to have run before. JobLock orders materialize
 * calls for one job within this process, while the store's attach result settles races between
 * processes. Provider failures become HTTP errors here.
 */
#include "server/routes/media_generation.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/json_text.h"
#include "base/record.h"
#include "base/text.h"
#include "base/time_text.h"
#include "server/compositions_store.h"
#include "server/connections/media_client.h"
#include "server/db.h"
#include "server/media_assets_store.h"
#include "server/media_provider_jobs_store.h"
#include "server/routes/media_assets.h"
#include "server/routes/route_params.h"
#include "server/routes/store_error_answers.h"
#include "tessarine_shared/http_error.h"

namespace server::routes {
namespace {

using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;
namespace media_client = connections::media_client;
namespace jobs_store = media_provider_jobs_store;

constexpr const char* NOT_FOUND = "Media generation job not found";
// submit_media_image wraps this text in a detail object, while animate_media_job sends it as plain
// text.
constexpr const char* INCOMPATIBLE = "Dravimo provider contract is incompatible";

base::Connection open_db() {
  auto db = get_db();
  init_db(db);
  return db;
}


// `object[key]`, or null when `object` is no object or lacks it.
json member(const json& object, const char* key) {
  // A missing key, an explicit null and a non-object parent all look the same to callers, so
  // lookups can be chained without checks between them.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Whether `value` holds something: not null, not an empty text.
bool present(const json& value) { return !value.is_null() && !(value.is_string() && value.get<std::string>().empty()); }

// Only null and "" fall through to `b`; 0, false and an empty array count as present. When neither
// holds something, `b` is returned as it is.
json first_present(const json& a, const json& b) { return present(a) ? a : b; }

// Anything but a text gives "", so a numeric id such as 42 is treated by callers as no id.
std::string non_empty_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A value for a TEXT column: texts as they are, null as NULL, anything else
// as its JSON text.
std::optional<std::string> column_text(const json& value) {
  // Only null becomes NULL; an empty text is stored as an empty text.
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return base::dumps(value);
}

// Returns a copy of the row as it is now, so handlers that write to the job call this again to
// answer with the new values.
jobs_store::ProviderJob require_job(base::Connection& db, const std::string& job_id) {
  auto job = jobs_store::find_provider_job(db, job_id);
  if (!job) throw HttpError(404, NOT_FOUND);
  return *job;
}

json provider_detail(const char* code, const std::string& message, const char* remediation) {
  return {{"code", code}, {"owner", "dravimo"}, {"message", message}, {"remediation", remediation}};
}

// Inserts the row of a provider job that `body` asked for; a provider id
// already recorded fails the insert (a constraint error, the generic 500).
json record_job(const json& body, const json& provider_job) {
  // "id" wins over "job_id", which is consulted only when "id" is null, missing or empty.
  std::string provider_id = non_empty_text(first_present(member(provider_job, "id"), member(provider_job, "job_id")));
  if (provider_id.empty()) throw HttpError(502, "Dravimo returned no job id");
  // Without a context this is null, and the fields taken from it below become NULL or their
  // fallback.
  const json context = member(body, "quorvane_context");
  const json provider_request = member(body, "provider_request");
  jobs_store::NewProviderJob job;
  job.provider_job_id = provider_id;
  job.composition_id = column_text(member(body, "composition_id"));
  job.request = base::dumps(body);
  job.response = base::dumps(provider_job);
  job.status = column_text(first_present(member(provider_job, "status"), "queued"));
  job.project_id = column_text(member(context, "project_id"));
  job.source_scene_id = column_text(member(context, "scene_id"));
  job.source_layer_id = column_text(member(context, "layer_id"));
  job.asset_role = column_text(first_present(member(context, "asset_role"), "visual"));
  // The context's output type comes first, then the body's kind, then "image". An animation
  // without a context is thus recorded as "animation", because animate_media_job sets that kind.
  job.output_type = column_text(first_present(member(context, "output_type"), first_present(member(body, "kind"), "image")));
  job.prompt = column_text(first_present(member(provider_request, "prompt"), member(context, "prompt")));
  job.source_job_id = column_text(member(body, "source_job_id"));
  // Opened only now, after the provider has answered, so no connection made here is held during
  // the remote call.
  auto db = open_db();
  return jobs_store::insert_provider_job(db, job).answer;
}

}  // namespace

json submit_media_image(const json& body) {
  // The contract check and the submit both go to the media engine.
  connections::peer_transport::WaitOncePerPeer one_wait_per_peer;
  // The body may wrap the provider's request or be that request itself: {"prompt": "a cat"} is
  // sent on as it stands.
  const json provider_request = body.contains("provider_request") ? body["provider_request"] : body;
  const json prompt = member(provider_request, "prompt");
  // Checked before the provider is contacted. Trimming only serves the test, so a prompt of blanks
  // is refused but an accepted one is sent with its spaces.
  if (!prompt.is_string() || base::trim(prompt.get<std::string>()).empty())
    throw HttpError(400, "prompt must be a non-empty string");
  if (!media_client::check_compatibility())
    throw HttpError(503, provider_detail("media_provider_incompatible", INCOMPATIBLE,
                                         "Check Dravimo /api/v1/provider-manifest and /api/v1/health"));
  json provider_job;
  try {
    provider_job = media_client::submit_image(provider_request);
  } catch (const media_client::MediaProviderError& e) {
    throw HttpError(502, provider_detail("media_provider_request_failed", e.what(),
                                         "Check Dravimo health, manifest compatibility, and provider logs"));
  }
  return record_job(body, provider_job);
}

// Takes the body by value because it is altered before being recorded.
json animate_media_job(const std::string& source_job_id, json body) {
  connections::peer_transport::WaitOncePerPeer one_wait_per_peer;
  if (!media_client::check_compatibility()) throw HttpError(503, INCOMPATIBLE);
  json provider_job;
  try {
    provider_job = media_client::animate_job(source_job_id);
  } catch (const media_client::MediaRequestInvalid& e) {
    throw HttpError(400, std::string(e.what()));
  } catch (const media_client::MediaProviderError& e) {
    throw HttpError(502, std::string(e.what()));
  }
  // record_job makes the same check, but testing here first gives the caller the message about an
  // animation.
  if (non_empty_text(first_present(member(provider_job, "id"), member(provider_job, "job_id"))).empty())
    throw HttpError(502, "Dravimo returned no animation job id");
  // Overwrites a kind sent by the client. materialize later reads it back from the recorded
  // request to choose the video import, so the two texts must stay equal.
  body["kind"] = "animation";
  body["source_job_id"] = source_job_id;
  return record_job(body, provider_job);
}

namespace {

// Answers 202 because the provider has only accepted the job; its progress is fetched through
// get_job.
Response submit_image(Request& request) {
  return tessarine_shared::json_response(submit_media_image(object_body(request)), 202);
}

Response animate_job(Request& request) {
  // The UI may send no body at all.
  json body = base::trim(request.body).empty() ? json::object() : object_body(request);
  return tessarine_shared::json_response(animate_media_job(request.path_param("job_id"), std::move(body)), 202);
}

// The "sha256" of the first artifact that reports a non-empty one.
std::optional<std::string> artifact_digest(const json& provider_job) {
  // Entries that are no objects or lack a text digest are passed over, so the result may come from
  // a later artifact; nullopt means that none had one.
  const json artifacts = member(provider_job, "artifacts");
  if (!artifacts.is_array()) return std::nullopt;
  for (const auto& artifact : artifacts) {
    std::string digest = non_empty_text(member(artifact, "sha256"));
    if (!digest.empty()) return digest;
  }
  return std::nullopt;
}

Response get_job(Request& request) {
  const std::string job_id = request.path_param("job_id");
  auto db = open_db();
  auto row = require_job(db, job_id);
  json provider_job;
  try {
    // The provider knows the job by its own id, not by the one in our path, hence the row is
    // loaded first.
    provider_job = media_client::get_job(row.provider_job_id);
  } catch (const media_client::MediaProviderError& e) {
    throw HttpError(502, std::string(e.what()));
  } catch (const media_client::MediaRequestInvalid& e) {
    throw HttpError(502, std::string(e.what()));  // the provider handed out an id it cannot be asked about
  }
  const json status = member(provider_job, "status");
  const auto digest = artifact_digest(provider_job);
  // Keeps the provider's whole answer along with the status and digest picked out of it.
  jobs_store::update_provider_job(db, job_id, base::dumps(provider_job), column_text(status), digest);
  // Read again so the answer shows the row after the update.
  return tessarine_shared::json_response(require_job(db, job_id).answer);
}

// The ordered type keeps "job" ahead of "asset" in the output; plain json would sort the keys.
Response job_and_asset(const json& job, const nlohmann::ordered_json& asset) {
  nlohmann::ordered_json answer;
  answer["job"] = job;
  answer["asset"] = asset;
  return tessarine_shared::ordered_json_response(answer);
}

// One lock per job id while any materialisation of it runs, so a second
// one waits and then answers the asset the first made.
class JobLock {
 public:
  explicit JobLock(const std::string& job_id) : job_id_(job_id) {
    {
      // The count is raised under the table's mutex before waiting, so a holder that leaves
      // meanwhile cannot erase the entry this caller is about to use.
      std::lock_guard guard(table_mutex());
      auto& slot = table()[job_id_];
      if (!slot.first) slot.first = std::make_shared<std::mutex>();
      ++slot.second;
      lock_ = slot.first;
    }
    // Waits with the table's mutex already released; holding it here would stall requests for
    // other jobs too.
    lock_->lock();
  }
  ~JobLock() {
    // The job's lock is released before the entry can go. With one holder and one waiter the count
    // is 2: the holder leaves it at 1 and the entry stays, then the last one brings it to 0 and
    // erases it, so the table does not grow with past jobs.
    lock_->unlock();
    std::lock_guard guard(table_mutex());
    auto it = table().find(job_id_);
    if (--it->second.second == 0) table().erase(it);
  }
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;

 private:
  // Function statics give the whole process one mutex and one table; other processes are not held
  // back by them.
  static std::mutex& table_mutex() {
    static std::mutex m;
    return m;
  }
  // Job id -> its lock and how many holders or waiters it has.
  static std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>>& table() {
    static std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> t;
    return t;
  }
  std::string job_id_;
  std::shared_ptr<std::mutex> lock_;
};

// Removes an asset this request made but could not attach to its job: no
// orphaned row or file stays in the library.
void discard_asset(base::Connection& db, const nlohmann::ordered_json& asset) {
  const std::string id = asset["id"].get<std::string>();
  const std::string path = asset.value("stored_path", std::string());
  media_assets_store::delete_library_asset(db, id);
  // The error code overload keeps a failed file removal from throwing, which in materialize would
  // replace the exception being passed on.
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
}

Response materialize(Request& request) {
  const json body = object_body(request);
  const std::string artifact_name = non_empty_text(member(body, "artifact_name"));
  if (artifact_name.empty()) throw HttpError(400, "artifact_name is required");
  const std::string job_id = request.path_param("job_id");
  // Taken before the row is read: a request that waited then sees the asset id stored by the first
  // and skips the download. Being declared before `db`, it is released after the connection
  // closes.
  JobLock job_lock(job_id);
  auto db = open_db();
  // Once the row has an asset, the requested artifact name no longer matters; a repeat naming
  // another artifact still gets the first asset.
  auto row = require_job(db, job_id);
  // Materialised once: the same asset, nothing downloaded again.
  if (row.asset_id) return job_and_asset(row.answer, get_asset(*row.asset_id));

  const json recorded = row.answer["request"];
  std::string name = non_empty_text(member(body, "name"));
  if (name.empty()) name = artifact_name;
  // Only a missing or null "tags" gets the default; an empty array is kept, so a caller can ask
  // for no tags.
  const json tags = member(body, "tags").is_null() ? json::array({"dravimo"}) : body["tags"];
  nlohmann::ordered_json asset;
  try {
    auto artifact = media_client::download_artifact(row.provider_job_id, artifact_name);
    // The kind comes from the request recorded with the job, not from this body. Any value other
    // than "animation", or none, takes the image path.
    if (member(recorded, "kind") == "animation") {
      asset = import_video_bytes(artifact.content, name, tags);
    } else {
      asset = import_image_bytes(artifact.content, name, artifact.content_type, tags);
    }
  } catch (const media_client::MediaRequestInvalid& e) {
    // The artifact name came from this caller, hence 400; get_job answers 502 for the same error
    // because there only the stored provider id is sent.
    throw HttpError(400, std::string(e.what()));
  } catch (const MediaAssetInvalid& e) {
    throw HttpError(400, std::string(e.what()));
  } catch (const media_client::MediaProviderError& e) {
    throw HttpError(502, std::string(e.what()));
  }
  // Another process that materialised the job meanwhile keeps its asset;
  // this one's goes again, so every caller answers the one attached.
  bool attached = false;
  // The asset already exists at this point, so an exception from attaching has to remove it before
  // going on to the caller.
  try {
    attached = jobs_store::attach_provider_job_asset(db, job_id, asset["id"].get<std::string>());
  } catch (...) {
    discard_asset(db, asset);
    throw;
  }
  // Read after the attach attempt, so the row carries the asset id whichever process won.
  auto updated = require_job(db, job_id);
  if (!attached) {
    // The losing asset is removed before answering with the winner's. The dereference below relies
    // on a refused attach meaning that the row already has an asset.
    discard_asset(db, asset);
    return job_and_asset(updated.answer, get_asset(*updated.asset_id));
  }
  return job_and_asset(updated.answer, asset);
}

Response attach(Request& request) {
  const json body = object_body(request);
  const std::string layer_id = non_empty_text(member(body, "layer_id"));
  if (layer_id.empty()) throw HttpError(400, "layer_id is required");
  const std::string job_id = request.path_param("job_id");
  auto db = open_db();
  auto row = require_job(db, job_id);
  auto asset_id = row.asset_id;
  // The layer needs a library asset to point at, so a job that was not materialized is a conflict
  // with its state rather than a bad request.
  if (!asset_id) throw HttpError(409, "Materialize the media job before attaching it");
  // A composition named in the body wins over the one recorded when the job was submitted; 400 is
  // answered only when both are empty.
  std::string composition_id = non_empty_text(member(body, "composition_id"));
  if (composition_id.empty()) composition_id = row.composition_id.value_or("");
  if (composition_id.empty()) throw HttpError(400, "composition_id is required");
  auto composition = answer_store_errors(400, [&] { return compositions_store::attach_asset(composition_id, layer_id, *asset_id); });
  nlohmann::ordered_json answer;
  answer["job_id"] = job_id;
  answer["composition"] = composition;
  answer["asset_id"] = *asset_id;
  return tessarine_shared::ordered_json_response(answer);
}

}  // namespace

// The handlers look up "job_id" by name, so the placeholder in these paths must keep that
// spelling. "/images" and "/{job_id}" have the same shape but differ in method, POST against GET.
tessarine_shared::Router media_generation_router() {
  tessarine_shared::Router router("/media-generation", "media-generation");
  router.post("/images", submit_image);
  router.post("/{job_id}/animate", animate_job);
  router.get("/{job_id}", get_job);
  router.post("/{job_id}/materialize", materialize);
  router.post("/{job_id}/attach", attach);
  return router;
}

}  // namespace server::routes
