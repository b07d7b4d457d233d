// The short requests of the avatar-engine client. Best-effort ones only
// polish a result that is usable without them, so they turn every failure
// into their fallback; strict ones leave the decision to their callers.
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "base/record.h"
#include "base/text.h"
#include "server/connections/pellowin_client.h"
#include "server/connections/pellowin_transport.h"

namespace server::connections::pellowin_client {
namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> pellowin_requests_logger() { return base::log::get("server.connections.pellowin_client"); }

// Opens a session for this one request, so a base URL changed in the registry takes effect at the
// next call. Lookup, transport, error-status and parse failures all leave as exceptions; the
// best-effort callers absorb them, the strict ones let them through.
json get_json(const std::string& path, const Timeouts& limits) {
  auto session = detail::open_session();
  return detail::parse_answer(detail::send(session, "GET", path, nullptr, limits), path);
}

json post_json(const std::string& path, const json& body, const Timeouts& limits) {
  auto session = detail::open_session();
  return detail::parse_answer(detail::send(session, "POST", path, &body, limits), path);
}

// `fetch()`, or `fallback` after one warning "<what> failed (<kind>: <message>)
// — <consequence>" when it throws anything.
template <class T, class F>
T or_warn(const char* what, const char* consequence, T fallback, const F& fetch) {
  // Because the fetch runs inside this try, a lambda can throw PellowinProtocolError for a
  // malformed answer and get the same warning and fallback as a failed connection.
  try {
    return fetch();
  } catch (const std::exception& e) {
    pellowin_requests_logger()->warn("{} failed ({}: {}) — {}", what, base::short_type_name(e), e.what(), consequence);
  } catch (...) {
    pellowin_requests_logger()->warn("{} failed (unknown error) — {}", what, consequence);
  }
  return fallback;
}

}  // namespace

// ---- best effort ----

std::optional<json> get_manifest() {
  return peer_transport::object_or_nothing([] { return get_json("/plugin/manifest", MANIFEST_TIMEOUTS); });
}

bool check_compatibility() {
  return peer_transport::api_version_compatible(get_manifest(), SUPPORTED_API_MAJOR_MIN, SUPPORTED_API_MAJOR_MAX);
}

bool is_available() {
  // The body is not read: send() throws on an error status, so an engine that answers /health with
  // one counts as unavailable, just like one that cannot be reached.
  return peer_transport::succeeds([] {
    auto session = detail::open_session();
    detail::send(session, "GET", "/health", nullptr, HEALTH_TIMEOUTS);
  });
}

// Probes first and checks the clock afterwards, so even a zero timeout makes one attempt, and a
// slow last probe can run past the deadline. The sleep is cut to the time left: with timeout 10,
// interval 4 and instant probes, it asks at 0, 4, 8 and 10 seconds, then returns false.
bool wait_until_available(double timeout, double interval) {
  const double deadline = detail::monotonic_seconds() + timeout;
  for (;;) {
    if (is_available()) return true;
    double now = detail::monotonic_seconds();
    if (now >= deadline) return false;
    detail::sleep_seconds(std::max(0.0, std::min(interval, deadline - now)));
  }
}

std::set<std::string> get_capabilities() {
  std::set<std::string> names;
  try {
    json health = get_json("/health", HEALTH_TIMEOUTS);
    // An answer that is not an object yields end(), which the next check treats like a missing
    // list, so both give an empty set.
    auto list = health.is_object() ? health.find("capabilities") : health.end();
    if (list != health.end() && list->is_array()) {
      for (const auto& name : *list)
        if (name.is_string()) names.insert(name.get<std::string>());
    }
  } catch (...) {
    // Drops names gathered before a failure: callers get the full list or nothing.
    names.clear();
  }
  return names;
}

bool warm_avatar(const std::optional<std::string>& voice, const std::optional<std::string>& face) {
  // Asks /health first, so an engine that does not list the capability, or whose /health fails, is
  // never sent the warm request. True therefore means that the engine answered the second request
  // without an error status, not that warming has finished.
  if (!get_capabilities().count("avatar_warm")) return false;
  try {
    auto session = detail::open_session();
    json body = {{"voice", detail::nullable(voice)}, {"face", detail::nullable(face)}};
    detail::send(session, "POST", "/avatars/warm", &body, WARM_TIMEOUTS);
    return true;
  } catch (...) {
    return false;
  }
}

std::string apply_pronunciations(const std::string& text, const std::optional<std::string>& voice_id) {
  return or_warn("pronunciation pass", "rendering the script as written", text, [&] {
    const std::string path = "/pronunciations/apply";
    json answer = post_json(path, {{"text", text}, {"voice_id", detail::nullable(voice_id)}}, PRONUNCIATION_TIMEOUTS);
    // A non-object answer, a missing "text" and a "text" of another type all end in the throw
    // below, so the caller gets the script unchanged rather than an empty one.
    auto respelled = answer.is_object() ? answer.find("text") : answer.end();
    if (respelled == answer.end() || !respelled->is_string())
      throw PellowinProtocolError("malformed " + path + " response");
    return respelled->get<std::string>();
  });
}

json pronunciation_risks_for_voice(const std::string& text, const std::optional<std::string>& voice_id) {
  // The fallback is an empty array, which looks the same to the caller as a scan that found no
  // risks; only the warning tells them apart.
  return or_warn("pronunciation risk scan", "pre-render gate skipped for this text", json::array(), [&] {
    const std::string path = "/pronunciations/risks-for-voice";
    json answer = post_json(path, {{"text", text}, {"voice_id", detail::nullable(voice_id)}}, PRONUNCIATION_TIMEOUTS);
    auto risks = answer.is_object() ? answer.find("risks") : answer.end();
    if (risks == answer.end() || !risks->is_array()) throw PellowinProtocolError("malformed " + path + " response");
    return *risks;
  });
}

std::optional<json> fetch_text_policy(const Timeouts& limits) {
  // The fallback is spelled out as an optional because it fixes the return type of or_warn(); an
  // empty result tells the caller to keep what it has.
  return or_warn("text policy fetch", "keeping the cached ruleset", std::optional<json>(), [&] {
    json policy = get_json("/text-policy", limits);
    // Only the presence of the two keys is checked, not their types, so users of the policy must
    // still check the values.
    if (!policy.is_object() || !policy.contains("version") || !policy.contains("rules"))
      throw PellowinProtocolError("malformed /text-policy response");
    return std::optional<json>(policy);
  });
}

// ---- strict ----

json list_voices() { return get_json("/voices", DEFAULT_TIMEOUTS); }

json get_catalog(const Timeouts& limits) {
  json catalog = get_json("/catalog", limits);
  if (!catalog.is_object()) throw PellowinProtocolError("malformed /catalog response");
  return catalog;
}

// `invalid` governs single entries only: a failed request or an answer that is not an array throws
// in either mode. With skip, a list of 5 with 2 bad entries returns the 3 good ones in their order
// and logs one warning, "skipped 2 of 5", with the first problem.
std::vector<models::CalibrationEntry> get_calibration(const Timeouts& limits, InvalidEntries invalid) {
  json list = get_json("/tts/calibration", limits);
  if (!list.is_array()) throw PellowinProtocolError("malformed /tts/calibration response");
  std::vector<models::CalibrationEntry> entries;
  entries.reserve(list.size());
  size_t skipped = 0;
  std::string first_problem;
  for (size_t i = 0; i < list.size(); ++i) {
    try {
      entries.push_back(base::validate<models::CalibrationEntry>(list[i], base::Loc{i}));
    } catch (const base::ValidationError& e) {
      if (invalid == InvalidEntries::refuse)
        throw PellowinProtocolError(std::string("malformed /tts/calibration response: ") + e.what());
      // Keeps the first message only, cut to 300 bytes, so a feed full of bad entries cannot flood
      // the log.
      if (skipped++ == 0) first_problem = std::string(e.what()).substr(0, 300);
    }
  }
  if (skipped > 0)
    pellowin_requests_logger()->warn("skipped {} of {} /tts/calibration entries that do not fit ({})", skipped, list.size(),
                   first_problem);
  return entries;
}

std::string download_video(const std::string& path) {
  // Refused before a session is opened, so an empty path costs no registry lookup or request.
  if (path.empty()) throw PellowinServiceError("Pellowin service returned no video path");
  auto session = detail::open_session();
  // The path travels as a query value and is encoded so that an "&" or "#" in it cannot end the
  // parameter early. The whole video is returned in memory as one string.
  return detail::send(session, "GET", "/media/video?path=" + base::url_encode(path), nullptr, DOWNLOAD_TIMEOUTS).body;
}

}  // namespace server::connections::pellowin_client
