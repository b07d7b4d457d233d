/*
 * Sends JSON requests to the assistant engine and reports their failures as one error type. The
 * public functions choose the path, body and time limit, then go through call(), which works out
 * the address, checks it, sends the request and insists on a JSON object in return. Generation
 * then takes the candidates out of that object, while the other calls hand it back whole. No state
 * is kept between calls.
 */
#include "server/connections/assistant_client.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/http_client.h"
#include "base/url.h"
#include "server/connections/peer_transport.h"

namespace server::connections::assistant_client {
namespace {

using nlohmann::json;

// Used both for a body that is no JSON object and for candidates that are no array.
constexpr const char* INVALID_ANSWER = "assistant engine returned an invalid answer";

// One call: the URL rule first (copy never travels unencrypted off the
// machine), then the request with the whole-call time limit, then the status
// and the JSON object of the answer.
json call(const std::string& method, const std::string& path, const json* body, double timeout_seconds) {
  const std::string base = _engine_url();
  if (!base::url::is_secure_or_loopback(base))
    throw AssistantEngineError("assistant engine URL must be https or a loopback http address");
  base::HttpRequest request{.method = method, .url = base + path};
  request.headers = {{"Accept", "application/json"}};
  if (body) {
    request.body = body->dump();
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.timeout = timeout_seconds;
  // Connecting may take at most 10 seconds of the whole limit: a 300 second generation gets 10, a
  // 5 second health check gets 5.
  request.connect_timeout = std::min(10.0, timeout_seconds);
  request.max_body_bytes = MAX_ANSWER_BYTES;
  base::HttpResponse answer;
  try {
    answer = base::http_request(request);
  } catch (const base::HttpTransportError& e) {
    // The size in this message repeats MAX_ANSWER_BYTES, so the two must change together.
    if (e.kind() == base::TransportErrorKind::too_large)
      throw AssistantEngineError("assistant engine answer is larger than 32 MiB");
    throw AssistantEngineError(std::string("assistant engine request failed for ") + path + ": " + e.what());
  }
  // Checked before parsing, so an error page that is not JSON is still reported with its HTTP
  // status.
  if (peer_transport::is_error_status(answer.status))
    throw AssistantEngineError("assistant engine request failed for " + path + ": " +
                                   peer_transport::status_text(answer),
                               answer.status);
  json doc = json::parse(answer.body, nullptr, false);
  // The status goes along here too, so an error can carry 200 when the answer arrived but was
  // unusable.
  if (doc.is_discarded() || !doc.is_object()) throw AssistantEngineError(INVALID_ANSWER, answer.status);
  return doc;
}

}  // namespace

// The trailing slash is removed because every path starts with one. The default address is plain
// http and passes the check in call() because its host is loopback.
std::string _engine_url() {
  auto configured = base::env::non_blank("NIMBREL_ENGINE_URL");
  std::string url = configured ? *configured
                               : std::string("http://") + NIMBREL_ENGINE_HOST + ":" + std::to_string(NIMBREL_ENGINE_PORT);
  return base::url::without_trailing_slash(url);
}

json _engine_generate(const std::string& brief, const std::string& context,
                      const std::optional<std::string>& reasoning_effort, int count, const std::string& task_class,
                      double timeout_seconds) {
  json body = {{"brief", brief},           {"context", context}, {"thinkingEnabled", false},
               {"count", count},           {"taskClass", task_class}};
  if (reasoning_effort && !reasoning_effort->empty()) body["reasoningEffort"] = *reasoning_effort;
  json answer = call("POST", "/v1/generate/content/batch", &body, timeout_seconds);
  auto it = answer.find("candidates");
  // Missing or null candidates mean an empty result, not a failure; any other type that is no
  // array throws below.
  if (it == answer.end() || it->is_null()) return json::array();
  if (!it->is_array()) throw AssistantEngineError(INVALID_ANSWER);
  // With a count of 3 and five candidates, the first three stay. Fewer than asked for are returned
  // as they are, and a negative count turns the trimming off.
  json candidates = std::move(*it);
  // The callers pair candidates with the count they asked for.
  if (count >= 0 && candidates.size() > static_cast<size_t>(count))
    candidates.erase(candidates.begin() + count, candidates.end());
  return candidates;
}

json _ostrevan_rewrite(const json& body, double timeout_seconds) {
  return call("POST", "/v1/narration/rewrite", &body, timeout_seconds);
}

json engine_health(double timeout_seconds) { return call("GET", "/health", nullptr, timeout_seconds); }

}  // namespace server::connections::assistant_client
