#pragma once
// Media-generation jobs: a request handed to the media engine and recorded as
// a provider-job row. The router and the campaign path both submit here.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "base/sqlite.h"

namespace server::media_generation_jobs {

// A request the media jobs refuse, or the media engine's failure: the kind
// and the detail (a text, or the provider's object with "code", "owner",
// "message" and "remediation"). The API answers each kind with its status.
class MediaJobError : public base::Error {
 public:
  enum class Kind {
    Invalid,         // the request, or the job it names, is not usable
    Incompatible,    // the media engine's contract does not match ours
    ProviderFailed,  // the media engine failed, or answered without a job
  };
  MediaJobError(Kind kind, const nlohmann::json& detail);
  Kind kind() const noexcept { return kind_; }
  const nlohmann::json& detail() const noexcept { return *detail_; }
  const char* type_name() const noexcept override { return "MediaJobError"; }

 private:
  Kind kind_;
  std::shared_ptr<const nlohmann::json> detail_;
};

// Submits the provider request of `body` (or `body` itself) to the media
// engine, records the job and returns its row. Throws MediaJobError: Invalid
// for a missing prompt, Incompatible and ProviderFailed with a detail object,
// ProviderFailed with a text for an answer without a job id.
nlohmann::json submit_media_image(const nlohmann::json& body);

// Asks for an animation of the media engine's image job `source_job_id`,
// records it with "kind" "animation" and returns its row. Throws MediaJobError
// with a text detail (Invalid, Incompatible, ProviderFailed).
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
