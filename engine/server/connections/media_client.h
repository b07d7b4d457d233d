#pragma once
// The client of the media engine (Dravimo) provider contract, version 1:
// provider manifest, capabilities, image requests, animations of finished
// image jobs, job reads and artifact downloads. Provider requests are passed
// through unchanged; this client makes no model choice of its own.
//
// Every call looks up the base URL of connection "dravimo" in the registry
// when it starts. The header x-tessarine-engine-token goes with a request
// only when dravimo-endpoint.json publishes a token (installed mode) and the
// call goes to that file's own base URL, so an endpoint set by hand never
// receives the media engine's secret. Redirects are not followed.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "server/connections/peer_transport.h"

namespace server::connections::media_client {

// The base of the media engine's errors: a failed request ("Dravimo request
// failed for <path>: ..."), an answer that is no JSON object, a failed
// download.
Q_ERROR(MediaProviderError, base::Error);
// No registry row (the registry's message), or no connection was made.
Q_ERROR(MediaProviderUnreachable, MediaProviderError);
// A job id or artifact name that is not one plain path segment, refused
// before any request. Not a provider error.
Q_ERROR(MediaRequestInvalid, base::Error);

inline constexpr const char* CONNECTION_ID = "dravimo";
inline constexpr const char* SUPPORTED_CONTRACT_VERSION = "1";
inline constexpr peer_transport::Timeouts TIMEOUTS{5.0, 10.0, 30.0};
// The provider manifest: the same limits, the answer capped as a small document.
inline constexpr peer_transport::Timeouts MANIFEST_TIMEOUTS{5.0, 10.0, 30.0, peer_transport::MAX_SMALL_ANSWER_BYTES};
// Artifact downloads: the same limits, the answer capped as a download.
inline constexpr peer_transport::Timeouts DOWNLOAD_TIMEOUTS{5.0, 10.0, 30.0, peer_transport::MAX_DOWNLOAD_BYTES};

// GET /api/v1/provider-manifest: the manifest object; nullopt on a missing
// registry row, a transport failure, an error status or an answer that is no
// JSON object. Never throws.
std::optional<nlohmann::json> get_manifest();

// True without a manifest (an engine that is down is not incompatible);
// else whether the text form of "contractVersion" ("1" when absent or null)
// is "1": the number 1 is, "2" and "1.0" are not. Never throws.
bool check_compatibility();

// GET /api/v1/capabilities: the answer object. Throws MediaProviderError.
nlohmann::json get_capabilities();

// POST /api/v1/media/images with `provider_request` as the body: the
// provider job. Throws MediaProviderError.
nlohmann::json submit_image(const nlohmann::json& provider_request);

// POST /api/v1/media/jobs/<source_job_id>/animate without a body: the new
// provider job. Throws MediaRequestInvalid "source job id must be a single
// provider job id" before any request, or MediaProviderError.
nlohmann::json animate_job(const std::string& source_job_id);

// GET /api/v1/media/jobs/<job_id>: the provider job. Throws
// MediaRequestInvalid "job id must be a single provider job id" before any
// request, or MediaProviderError.
nlohmann::json get_job(const std::string& job_id);

struct Artifact {
  std::string content;
  std::string content_type;  // "application/octet-stream" when the answer names none
};

// GET /api/v1/media/jobs/<job_id>/artifacts/<artifact_name>: the bytes as
// sent. Throws MediaRequestInvalid ("job id must be a single provider job
// id", "artifact_name must be a single file name") before any request, or
// MediaProviderError "Dravimo artifact download failed for <job_id>/<name>: ...".
Artifact download_artifact(const std::string& job_id, const std::string& artifact_name);

}  // namespace server::connections::media_client
