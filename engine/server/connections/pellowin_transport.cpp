/*
 * Carries the avatar-engine client's requests from registry lookup to parsed JSON. open_session()
 * fixes base URL and headers, exchange() performs the request and maps transport errors to the
 * client's own types, send() adds the refusal of error statuses, and parse_answer() decodes the
 * body. Sessions are plain values built per call; the state shared here is one set of clock hooks
 * behind a mutex, which ScopedClock fills and the two time functions consult.
 */
#include "server/connections/pellowin_transport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/url.h"
#include "server/connections/pellowin_client_testing.h"
#include "server/connections/registry.h"
#include "tessarine_shared/engine_token.h"

namespace server::connections::pellowin_client {

// The base class is initialised before the members, so the message is built from both strings
// before they are moved from. An empty detail leaves out the colon: "job 7 failed".
PellowinJobFailed::PellowinJobFailed(std::string job_id, std::string detail)
    : PellowinServiceError("job " + job_id + " failed" + (detail.empty() ? "" : ": " + detail)),
      job_id_(std::move(job_id)),
      detail_(std::move(detail)) {}

namespace {

// An empty function means the real clock or the real sleep; the mutex guards both.
struct Hooks {
  std::mutex mutex;
  std::function<double()> clock;
  std::function<void(double)> sleep;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// The service token wins; the endpoint file's token only goes to the base URL
// that file publishes.
std::string bearer_token(const std::string& base_url) {
  // A variable that is blank after trimming counts as unset and falls through to the endpoint
  // file.
  if (auto token = base::env::trimmed(SERVICE_TOKEN_ENV); token && !token->empty()) return *token;
  return tessarine_shared::peer_engine_token(CONNECTION_ID, base_url);
}

}  // namespace

namespace detail {

Session open_session() {
  Session session;
  try {
    session.base_url = peer_transport::registry_base_url(CONNECTION_ID);
  } catch (const ConnectionNotFound& e) {
    throw PellowinServiceUnreachable(e.what());
  }
  session.headers = {{API_VERSION_HEADER, "1"}, {"Accept", "application/json"}};
  std::string token = bearer_token(session.base_url);
  // Without a token the header is left out altogether instead of being sent as an empty "Bearer ".
  if (!token.empty()) session.headers.emplace_back("Authorization", "Bearer " + token);
  return session;
}

base::HttpResponse exchange(const Session& session, const std::string& method, const std::string& path,
                            const nlohmann::json* body, const Timeouts& limits) {
  try {
    return peer_transport::exchange(session, method, path, body, limits);
  } catch (const base::HttpTransportError& e) {
    if (e.kind() == base::TransportErrorKind::timeout) throw PellowinServiceTimeout(e.what());
    throw PellowinServiceUnreachable(e.what());
  }
}

base::HttpResponse send(const Session& session, const std::string& method, const std::string& path,
                        const nlohmann::json* body, const Timeouts& limits) {
  // The qualifier matters: Session belongs to peer_transport, so a bare exchange() would also find
  // that namespace's function through argument-dependent lookup.
  base::HttpResponse answer = detail::exchange(session, method, path, body, limits);
  if (peer_transport::is_error_status(answer.status)) throw PellowinServiceUnreachable(peer_transport::status_text(answer));
  return answer;
}

nlohmann::json parse_answer(const base::HttpResponse& answer, const std::string& path) {
  // With exceptions switched off, bad input, an empty body included, comes back as a discarded
  // value, so callers see PellowinProtocolError and not the library's own parse error.
  auto doc = nlohmann::json::parse(answer.body, nullptr, false);
  if (doc.is_discarded()) throw PellowinProtocolError("the answer of " + path + " is not JSON");
  return doc;
}

std::string path_segment(const std::string& id) {
  // Percent-encoding leaves dots as they are, so these ids have to be refused by hand.
  if (id.empty() || id == "." || id == "..") throw PellowinProtocolError("job id '" + id + "' is not one path segment");
  return base::url_encode(id);
}

nlohmann::json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

double monotonic_seconds() {
  {
    std::lock_guard lock(hooks().mutex);
    if (hooks().clock) return hooks().clock();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) {
  std::function<void(double)> sleep;
  {
    // The hook is copied out and run after the lock is released; otherwise a test's sleep that
    // reads monotonic_seconds() would deadlock.
    std::lock_guard lock(hooks().mutex);
    sleep = hooks().sleep;
  }
  if (sleep) return sleep(seconds);
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace detail

namespace testing {

ScopedClock::ScopedClock(std::function<double()> monotonic_seconds, std::function<void(double)> sleep_seconds) {
  std::lock_guard lock(hooks().mutex);
  hooks().clock = std::move(monotonic_seconds);
  hooks().sleep = std::move(sleep_seconds);
}

// Restores the real clock, not the hooks of an earlier object, which is why two must not overlap.
ScopedClock::~ScopedClock() {
  std::lock_guard lock(hooks().mutex);
  hooks().clock = nullptr;
  hooks().sleep = nullptr;
}

}  // namespace testing
}  // namespace server::connections::pellowin_client
