/*
 * Answers the routes that take a media generation job from request to composition. Submitting an
 * image or animating a job starts the work, and get_job refreshes the stored row from the
 * provider. Materialize downloads one artifact, imports it into the media library and records the
 * asset on the job; attach then puts that asset on a composition layer and answers 409 if there is
 * none yet. A lock per job id within the process, and the store's attach result across processes,
 * hold a job to one asset.
 */
#include "api/media_generation.h"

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
#include "server/media_generation_jobs.h"
#include "server/media_provider_jobs_store.h"
#include "api/media_assets.h"
#include "api/route_params.h"
#include "api/store_error_answers.h"
#include "tessarine_shared/http_error.h"

namespace api {
namespace {

using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;
namespace media_client = server::connections::media_client;
namespace jobs_store = server::media_provider_jobs_store;
using server::media_generation_jobs::animate_media_job;
using server::media_generation_jobs::column_text;
using server::media_generation_jobs::member;
using server::media_generation_jobs::non_empty_text;
using server::media_generation_jobs::submit_media_image;

constexpr const char* NOT_FOUND = "Media generation job not found";

base::Connection open_db() { return server::media_generation_jobs::open_jobs_db(); }

// Also used to read a row again after it was updated, since the returned job is a copy that does
// not follow later writes.
jobs_store::ProviderJob require_job(base::Connection& db, const std::string& job_id) {
  auto job = jobs_store::find_provider_job(db, job_id);
  if (!job) throw HttpError(404, NOT_FOUND);
  return *job;
}

}  // namespace

namespace {

Response submit_image(Request& request) {
  const json body = object_body(request);
  return tessarine_shared::json_response(answering_media_job_errors([&] { return submit_media_image(body); }), 202);
}

// A blank body stands for an empty object; any other body goes through object_body as on the other
// routes.
Response animate_job(Request& request) {
  // The UI may send no body at all.
  json body = base::trim(request.body).empty() ? json::object() : object_body(request);
  return tessarine_shared::json_response(
      answering_media_job_errors([&] { return animate_media_job(request.path_param("job_id"), std::move(body)); }), 202);
}

// The "sha256" of the first artifact that reports a non-empty one.
std::optional<std::string> artifact_digest(const json& provider_job) {
  const json artifacts = member(provider_job, "artifacts");
  if (!artifacts.is_array()) return std::nullopt;
  for (const auto& artifact : artifacts) {
    std::string digest = non_empty_text(member(artifact, "sha256"));
    if (!digest.empty()) return digest;
  }
  return std::nullopt;
}

// Reading a job also writes: the provider is asked each time and its answer is stored before the
// reply. If the provider call fails, the route answers 502 and the stored row stays as it was.
Response get_job(Request& request) {
  const std::string job_id = request.path_param("job_id");
  auto db = open_db();
  auto row = require_job(db, job_id);
  json provider_job;
  try {
    provider_job = media_client::get_job(row.provider_job_id);
  } catch (const media_client::MediaProviderError& e) {
    throw HttpError(502, std::string(e.what()));
  } catch (const media_client::MediaRequestInvalid& e) {
    throw HttpError(502, std::string(e.what()));  // the provider handed out an id it cannot be asked about
  }
  const json status = member(provider_job, "status");
  const auto digest = artifact_digest(provider_job);
  jobs_store::update_provider_job(db, job_id, base::dumps(provider_job), column_text(status), digest);
  // Read again so that the reply shows the row as just updated, not the one loaded before the
  // provider was asked.
  return tessarine_shared::json_response(require_job(db, job_id).answer);
}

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
  // The count is raised under the table's mutex before waiting, so the current holder cannot erase
  // an entry someone waits on. With A holding and B waiting the count is 2; A's release leaves 1
  // and keeps the entry, B's makes it 0 and erases it.
  explicit JobLock(const std::string& job_id) : job_id_(job_id) {
    {
      std::lock_guard guard(table_mutex());
      auto& slot = table()[job_id_];
      if (!slot.first) slot.first = std::make_shared<std::mutex>();
      ++slot.second;
      lock_ = slot.first;
    }
    // Waits outside the table's mutex. Waiting inside would block requests for other jobs, and the
    // holder could not get in to give up its entry.
    lock_->lock();
  }
  ~JobLock() {
    lock_->unlock();
    std::lock_guard guard(table_mutex());
    auto it = table().find(job_id_);
    // Erasing the entry does not destroy the mutex yet, because lock_ still shares ownership of
    // it.
    if (--it->second.second == 0) table().erase(it);
  }
  // A copy would unlock the same mutex and lower the count a second time.
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;

 private:
  // Function statics are shared by the whole process and no further; materialize covers other
  // processes through the attach result.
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
  server::media_assets_store::delete_library_asset(db, id);
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
}

Response materialize(Request& request) {
  const json body = object_body(request);
  const std::string artifact_name = non_empty_text(member(body, "artifact_name"));
  if (artifact_name.empty()) throw HttpError(400, "artifact_name is required");
  const std::string job_id = request.path_param("job_id");
  // Taken before the row is read. A request that waited here then finds the asset_id set by the
  // first one and returns early.
  JobLock job_lock(job_id);
  auto db = open_db();
  auto row = require_job(db, job_id);
  // Materialised once: the same asset, nothing downloaded again.
  if (row.asset_id) return job_and_asset(row.answer, get_asset(*row.asset_id));

  const json recorded = row.answer["request"];
  std::string name = non_empty_text(member(body, "name"));
  if (name.empty()) name = artifact_name;
  // Missing or null tags get the default list. Tags that were given are checked by the import
  // function, whose error becomes a 400 below.
  const json tags = member(body, "tags").is_null() ? json::array({"dravimo"}) : body["tags"];
  nlohmann::ordered_json asset;
  try {
    auto artifact = media_client::download_artifact(row.provider_job_id, artifact_name);
    // An animation is imported as MP4 video whatever content type came with it; any other kind is
    // treated as an image and keeps the downloaded content type.
    if (member(recorded, "kind") == "animation") {
      asset = import_video_bytes(artifact.content, name, tags);
    } else {
      asset = import_image_bytes(artifact.content, name, artifact.content_type, tags);
    }
  } catch (const media_client::MediaRequestInvalid& e) {
    // Answered with 400, unlike in get_job, because here the artifact name comes from the caller.
    throw HttpError(400, std::string(e.what()));
  } catch (const MediaAssetInvalid& e) {
    throw HttpError(400, std::string(e.what()));
  } catch (const media_client::MediaProviderError& e) {
    throw HttpError(502, std::string(e.what()));
  }
  // Another process that materialised the job meanwhile keeps its asset;
  // this one's goes again, so every caller answers the one attached.
  bool attached = false;
  try {
    attached = jobs_store::attach_provider_job_asset(db, job_id, asset["id"].get<std::string>());
  } catch (...) {
    discard_asset(db, asset);
    throw;
  }
  // Loaded after the attach, so it carries the asset id now on the job: this request's own, or the
  // other process's if attaching failed to take.
  auto updated = require_job(db, job_id);
  if (!attached) {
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
  // 409 rather than 400, because the request is well formed and can succeed once the job has been
  // materialised.
  if (!asset_id) throw HttpError(409, "Materialize the media job before attaching it");
  // A composition named in the body wins over the one stored with the job; with neither, there is
  // nothing to attach to.
  std::string composition_id = non_empty_text(member(body, "composition_id"));
  if (composition_id.empty()) composition_id = row.composition_id.value_or("");
  if (composition_id.empty()) throw HttpError(400, "composition_id is required");
  auto composition = answer_store_errors(
      400, [&] { return server::compositions_store::attach_asset(composition_id, layer_id, *asset_id); });
  nlohmann::ordered_json answer;
  answer["job_id"] = job_id;
  answer["composition"] = composition;
  answer["asset_id"] = *asset_id;
  return tessarine_shared::ordered_json_response(answer);
}

}  // namespace

tessarine_shared::Router media_generation_router() {
  tessarine_shared::Router router("/media-generation", "media-generation");
  // Cannot be mistaken for a job id, since the other POST routes all have a further segment after
  // theirs.
  router.post("/images", submit_image);
  router.post("/{job_id}/animate", animate_job);
  router.get("/{job_id}", get_job);
  router.post("/{job_id}/materialize", materialize);
  router.post("/{job_id}/attach", attach);
  return router;
}

}  // namespace api
