/*
 * Stores and reads provider jobs with plain SQL on the caller's connection. Both the lookup and
 * the insert go through job_of, so a new job and a found one have the same shape. The JSON texts
 * are written as they come and parsed only on the way out.
 */
#include "server/media_provider_jobs_store.h"

#include "base/hashing.h"
#include "base/time_text.h"

namespace server::media_provider_jobs_store {

using nlohmann::json;

namespace {

ProviderJob job_of(const base::Row& row) {
  ProviderJob job;
  job.id = row.text("id").value_or("");
  job.provider_job_id = row.text("provider_job_id").value_or("");
  job.composition_id = row.text("composition_id");
  job.asset_id = row.text("asset_id");
  job.answer = row.to_json();
  // Parsing runs with exceptions off, so damaged text does not throw here. A column that holds no
  // text is left as it is.
  for (const char* key : {"request", "response"}) {
    if (job.answer[key].is_string()) job.answer[key] = json::parse(job.answer[key].get<std::string>(), nullptr, false);
  }
  return job;
}

}  // namespace

std::optional<ProviderJob> find_provider_job(base::Connection& db, const std::string& id) {
  auto row = db.query_one("SELECT * FROM media_provider_jobs WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return job_of(*row);
}

ProviderJob insert_provider_job(base::Connection& db, const NewProviderJob& j) {
  const std::string now = base::utc_z();
  // The first 12 hex digits of a version 4 UUID come before its version digit, so all 48 bits are
  // random.
  const std::string id = "media_" + base::uuid4_hex().substr(0, 12);
  db.execute(
      "INSERT INTO media_provider_jobs (id, provider_job_id, composition_id, request, response, status, asset_id, "
      "project_id, source_scene_id, source_layer_id, asset_role, output_type, prompt, source_job_id, "
      "artifact_sha256, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)",
      {id, j.provider_job_id, j.composition_id, j.request, j.response, j.status, j.project_id, j.source_scene_id,
       j.source_layer_id, j.asset_role, j.output_type, j.prompt, j.source_job_id, now, now});
  // The row was just written on this same connection, so the lookup sees it even inside an open
  // transaction.
  return *find_provider_job(db, id);
}

void update_provider_job(base::Connection& db, const std::string& id, const std::string& response,
                         const std::optional<std::string>& status, const std::optional<std::string>& artifact_sha256) {
  // An absent status or digest binds as NULL and COALESCE keeps the old value, so this call cannot
  // set either back to NULL.
  db.execute(
      "UPDATE media_provider_jobs SET response = ?, status = COALESCE(?, status), "
      "artifact_sha256 = COALESCE(?, artifact_sha256), updated_at = ? WHERE id = ?",
      {response, status, artifact_sha256, base::utc_z(), id});
}

bool attach_provider_job_asset(base::Connection& db, const std::string& id, const std::string& asset_id) {
  // The test and the write are one statement, so of two callers only one gets true. An unknown id
  // also gives false.
  return db.execute("UPDATE media_provider_jobs SET asset_id = ?, updated_at = ? WHERE id = ? AND asset_id IS NULL",
                    {asset_id, base::utc_z(), id}) > 0;
}

}  // namespace server::media_provider_jobs_store
