/*
 * Talks to the instrument engine over HTTP and translates failures into this client's own errors.
 * Requests go through send(), which opens a session from the registry, exchanges one request and
 * rejects error statuses; parse_answer then reads the body where one is needed. The manifest and
 * health checks turn failures into an empty or false result, while listing and rendering let them
 * reach the caller.
 */
#include "server/connections/instrument_client.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "server/connections/registry.h"

namespace server::connections::instrument_client {
namespace {

using nlohmann::json;

// A missing registry row is reported as unreachable, so callers need not know the registry's own
// error type.
peer_transport::Session open_session() {
  try {
    return {peer_transport::registry_base_url(CONNECTION_ID), {{API_VERSION_HEADER, "1"}, {"Accept", "application/json"}}};
  } catch (const ConnectionNotFound& e) {
    throw InstrumentServiceUnreachable(e.what());
  }
}

// One request whose answer must have a 2xx status.
base::HttpResponse send(const std::string& method, const std::string& path, const json* body,
                        const Timeouts& limits) {
  auto session = open_session();
  base::HttpResponse answer;
  try {
    answer = peer_transport::exchange(session, method, path, body, limits);
  } catch (const base::HttpTransportError& e) {
    // Only the timeout kind means that the engine stalled; the other transport failures count as
    // unreachable.
    if (e.kind() == base::TransportErrorKind::timeout) throw InstrumentServiceTimeout(e.what());
    throw InstrumentServiceUnreachable(e.what());
  }
  if (peer_transport::is_error_status(answer.status)) throw InstrumentRenderFailed(peer_transport::status_text(answer));
  return answer;
}

// Throws outside the InstrumentServiceError family, so a handler for that family does not catch
// it. Any JSON value is accepted, not just objects.
json parse_answer(const base::HttpResponse& answer, const std::string& path) {
  json doc = json::parse(answer.body, nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("the instrument engine's answer to " + path + " is not JSON");
  return doc;
}

}  // namespace

std::optional<json> get_manifest() {
  return peer_transport::object_or_nothing(
      [] { return parse_answer(send("GET", "/plugin/manifest", nullptr, MANIFEST_TIMEOUTS), "/plugin/manifest"); });
}

bool check_compatibility() {
  return peer_transport::api_version_compatible(get_manifest(), SUPPORTED_API_MAJOR_MIN, SUPPORTED_API_MAJOR_MAX);
}

bool is_available() {
  // The body is not parsed, so a 2xx status is enough whatever the answer holds.
  return peer_transport::succeeds([] { send("GET", "/health", nullptr, HEALTH_TIMEOUTS); });
}

json list_instruments() { return parse_answer(send("GET", "/instruments", nullptr, DEFAULT_TIMEOUTS), "/instruments"); }

std::string render(const std::string& plugin_id, const json& notes, double duration_s,
                   const std::string& output_path, int sample_rate) {
  const json body = {{"plugin_id", plugin_id},
                     {"notes", notes},
                     {"duration_s", duration_s},
                     {"sample_rate", sample_rate},
                     {"output_path", output_path}};
  // Parsed only to confirm that the answer is JSON; its content is dropped, and the caller gets
  // back the path it passed in.
  parse_answer(send("POST", "/render", &body, DEFAULT_TIMEOUTS), "/render");
  return output_path;
}

}  // namespace server::connections::instrument_client
