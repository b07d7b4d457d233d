/*
 * Turns each call into one HTTP exchange with the media engine and reports transport, status and
 * JSON failures as MediaProviderError or its unreachable variant. Calls go through send, which
 * builds a new session each time; all but the artifact download also go through request_object,
 * which insists on a JSON object. Job ids and artifact names are checked and encoded before a
 * session is opened, so a refused one causes no request. Nothing is kept here between calls.
 */
#include "server/connections/media_client.h"

#include <nlohmann/json.hpp>

#include "server/connections/registry.h"
#include "tessarine_shared/engine_token.h"

namespace server::connections::media_client {
namespace {

using nlohmann::json;

constexpr const char* JOBS_PATH = "/api/v1/media/jobs/";

peer_transport::Session open_session() {
  peer_transport::Session session;
  try {
    session.base_url = peer_transport::registry_base_url(CONNECTION_ID);
  } catch (const ConnectionNotFound& e) {
    throw MediaProviderUnreachable(e.what());
  }
  session.headers = {{"Accept", "application/json"}};
  // The token lookup is given this base URL, so the URL has to be settled first.
  for (auto& header :
       tessarine_shared::engine_auth_headers(tessarine_shared::peer_engine_token(CONNECTION_ID, session.base_url)))
    session.headers.push_back(std::move(header));
  return session;
}

// One request whose answer must have a 2xx status; every failure is
// reported as `failure` followed by its text.
base::HttpResponse send(const std::string& method, const std::string& path, const json* body,
                        const std::string& failure, const peer_transport::Timeouts& limits = TIMEOUTS) {
  auto session = open_session();
  base::HttpResponse answer;
  try {
    answer = peer_transport::exchange(session, method, path, body, limits);
  } catch (const base::HttpTransportError& e) {
    // Only the kind not_connected counts as unreachable; a failure such as an answer past the size
    // cap gets the general error, with the caller's text in front.
    if (e.kind() == base::TransportErrorKind::not_connected) throw MediaProviderUnreachable(e.what());
    throw MediaProviderError(failure + e.what());
  }
  if (peer_transport::is_error_status(answer.status))
    throw MediaProviderError(failure + peer_transport::status_text(answer));
  return answer;
}

json request_object(const std::string& method, const std::string& path, const json* body = nullptr,
                    const peer_transport::Timeouts& limits = TIMEOUTS) {
  auto answer = send(method, path, body, "Dravimo request failed for " + path + ": ", limits);
  // With exceptions turned off, bad text gives a discarded value, so it surfaces as a
  // MediaProviderError and not as the JSON library's own exception.
  json doc = json::parse(answer.body, nullptr, false);
  if (doc.is_discarded()) throw MediaProviderError("Dravimo returned a non-JSON response for " + path);
  if (!doc.is_object()) throw MediaProviderError("Dravimo returned a non-object response for " + path);
  return doc;
}

std::string job_segment(const std::string& job_id, const char* refusal) {
  // The check must come before the encoding: "." and ".." hold nothing that needs encoding, yet
  // they would change which path is meant.
  if (!peer_transport::is_single_segment(job_id)) throw MediaRequestInvalid(refusal);
  return base::url_encode(job_id);
}

}  // namespace

std::optional<json> get_manifest() {
  return peer_transport::object_or_nothing(
      [] { return request_object("GET", "/api/v1/provider-manifest", nullptr, MANIFEST_TIMEOUTS); });
}

bool check_compatibility() {
  auto manifest = get_manifest();
  if (!manifest) return true;
  auto version = manifest->find("contractVersion");
  // Starting from the supported version lets an absent or null member pass. A number is compared
  // by its JSON text, so 1 matches while 1.0 does not.
  std::string text = SUPPORTED_CONTRACT_VERSION;
  if (version != manifest->end() && !version->is_null())
    text = version->is_string() ? version->get<std::string>() : version->dump();
  return text == SUPPORTED_CONTRACT_VERSION;
}

json get_capabilities() { return request_object("GET", "/api/v1/capabilities"); }

json submit_image(const json& provider_request) { return request_object("POST", "/api/v1/media/images", &provider_request); }

json animate_job(const std::string& source_job_id) {
  std::string id = job_segment(source_job_id, "source job id must be a single provider job id");
  return request_object("POST", JOBS_PATH + id + "/animate");
}

json get_job(const std::string& job_id) {
  return request_object("GET", JOBS_PATH + job_segment(job_id, "job id must be a single provider job id"));
}

Artifact download_artifact(const std::string& job_id, const std::string& artifact_name) {
  std::string id = job_segment(job_id, "job id must be a single provider job id");
  if (!peer_transport::is_single_segment(artifact_name))
    throw MediaRequestInvalid("artifact_name must be a single file name");
  auto answer = send("GET", JOBS_PATH + id + "/artifacts/" + base::url_encode(artifact_name), nullptr,
                     "Dravimo artifact download failed for " + job_id + "/" + artifact_name + ": ", DOWNLOAD_TIMEOUTS);
  // Moving the body avoids holding a large download in memory twice.
  Artifact artifact{std::move(answer.body), answer.header("content-type").value_or("")};
  // This also covers a content-type header that is present but empty.
  if (artifact.content_type.empty()) artifact.content_type = "application/octet-stream";
  return artifact;
}

}  // namespace server::connections::media_client
