/*
 * Sends single HTTP requests for the peer clients, bounded in connect time, total time, transfer
 * speed and answer size. exchange joins a session with its limits and consults the thread's
 * innermost WaitOncePerPeer twice: before sending, to fail early, and after a time-out, to record
 * it. These scopes form a chain through a thread-local pointer, so they must end in the reverse
 * order of their creation. The other functions judge statuses, path segments and versions, or turn
 * exceptions into plain results.
 */
#include "server/connections/peer_transport.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"
#include "base/url.h"
#include "server/connections/peer_transport_testing.h"
#include "server/connections/registry.h"

namespace server::connections::peer_transport {
namespace {

struct TimeLimitHook {
  std::mutex mutex;
  std::optional<double> limit;
};

// The hook is built on first use, which C++ makes thread-safe; one limit then applies to requests
// on all threads.
TimeLimitHook& time_limit_hook() {
  static TimeLimitHook h;
  return h;
}

// `seconds`, never above the tests' limit when one is set.
double capped(double seconds) {
  // The lock covers both the test and the read, since another thread may reset the limit in
  // between.
  std::lock_guard lock(time_limit_hook().mutex);
  if (time_limit_hook().limit) seconds = std::min(seconds, *time_limit_hook().limit);
  return seconds;
}

// Rounds up to whole seconds and keeps at least 1, because libcurl takes 0 as no stall check.
// Limits of 10 and 30 give 30; a test limit of 0.2 gives 1.
long stall_seconds(const Timeouts& limits) {
  // libcurl watches one transfer speed for both directions, so the longer of
  // the write and read limits governs it.
  return std::max(1L, static_cast<long>(std::ceil(capped(std::max(limits.write, limits.read)))));
}

thread_local WaitOncePerPeer* innermost_scope = nullptr;

// Only these kinds are worth remembering, because the caller has waited for them. A refused
// connection fails quickly and may be tried again within the same scope.
bool costs_time(base::TransportErrorKind kind) {
  return kind == base::TransportErrorKind::timeout || kind == base::TransportErrorKind::connect_timeout;
}

// The major number of an "apiVersion": the text before its first ".", blanks
// around it allowed, an optional sign, then digits only.
std::optional<long long> api_major(const nlohmann::json& version) {
  std::string text;
  if (version.is_string()) {
    text = version.get<std::string>();
  } else if (version.is_number_float()) {
    text = base::float_repr(version.get<double>());
  } else if (version.is_number()) {
    text = version.dump();
  } else {
    return std::nullopt;
  }
  // Without a "." the whole text is taken, so "2" and "2.7" both give 2, and " -1.5" gives -1.
  std::string head = base::trim(text.substr(0, text.find('.')));
  size_t digits_at = !head.empty() && (head[0] == '+' || head[0] == '-') ? 1 : 0;
  std::string digits = head.substr(digits_at);
  // Any number of 18 digits fits a long long, so stoll cannot overflow here; longer ones count as
  // no number.
  if (!base::is_digits(digits) || digits.size() > 18) return std::nullopt;
  long long major = std::stoll(digits);
  return head[0] == '-' ? -major : major;
}

}  // namespace

std::string registry_base_url(const std::string& connection_id) {
  return base::url::without_trailing_slash(get_base_url(connection_id));
}

base::HttpResponse exchange(const Session& session, const std::string& method, const std::string& path,
                            const nlohmann::json* body, const Timeouts& limits) {
  base::HttpRequest request;
  request.method = method;
  request.url = session.base_url + path;
  request.headers = session.headers;
  if (body) {
    request.body = body->dump();
    request.headers.emplace_back("Content-Type", "application/json");
  } else if (method == "POST") {
    request.body = "";  // "Content-Length: 0", so the server does not wait for a body
  }
  request.connect_timeout = limits.connect;
  request.timeout = capped(deadline_seconds(limits));
  request.low_speed_bytes = 1;
  request.low_speed_seconds = stall_seconds(limits);
  request.follow_redirects = false;
  request.max_body_bytes = limits.max_answer_bytes;
  WaitOncePerPeer* scope = WaitOncePerPeer::current();
  if (scope)
    if (const auto* earlier = scope->timed_out(session.base_url)) throw *earlier;
  try {
    return base::http_request(request);
  } catch (const base::HttpTransportError& e) {
    if (scope && costs_time(e.kind())) scope->remember(session.base_url, e);
    throw;
  }
}

double deadline_seconds(const Timeouts& limits) { return std::max({limits.connect, limits.write, limits.read}); }

WaitOncePerPeer::WaitOncePerPeer() : outer_(innermost_scope) { innermost_scope = this; }

// The restored pointer is thread-local, so the object must end on the thread that made it.
WaitOncePerPeer::~WaitOncePerPeer() { innermost_scope = outer_; }

WaitOncePerPeer* WaitOncePerPeer::current() { return innermost_scope; }

// The result points into the list of this scope or an outer one, so a later remember on that scope
// can invalidate it. URLs are compared as exact text.
const base::HttpTransportError* WaitOncePerPeer::timed_out(const std::string& base_url) const {
  for (const auto& [url, error] : timed_out_)
    if (url == base_url) return &error;
  return outer_ ? outer_->timed_out(base_url) : nullptr;
}

void WaitOncePerPeer::remember(const std::string& base_url, const base::HttpTransportError& error) {
  // A time-out already known here or further out is not stored again, so the first one stays. A
  // new one belongs to this scope alone and is forgotten when it ends.
  if (!timed_out(base_url)) timed_out_.emplace_back(base_url, error);
}

bool is_error_status(long status) { return status < 200 || status > 299; }

std::string status_text(const base::HttpResponse& answer) {
  return "HTTP " + std::to_string(answer.status) + ": " + first_chars(answer.body, 200);
}

std::string first_chars(const std::string& text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have 10 as their top two bits and are not counted. For "aéb" and a
    // count of 2, the cut comes at "b", index 3, which keeps both bytes of "é".
    bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == count) return text.substr(0, i);
  }
  return text;
}

bool is_single_segment(const std::string& text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
         text.find('\\') == std::string::npos;
}

std::optional<nlohmann::json> object_or_nothing(const std::function<nlohmann::json()>& fetch) noexcept {
  try {
    nlohmann::json answer = fetch();
    if (answer.is_object()) return answer;
  } catch (...) {
  }
  return std::nullopt;
}

bool succeeds(const std::function<void()>& call) noexcept {
  try {
    call();
    return true;
  } catch (...) {
    return false;
  }
}

bool api_version_compatible(const std::optional<nlohmann::json>& manifest, long long min_major,
                            long long max_major) {
  // An absent peer is reported as unavailable elsewhere, not as incompatible.
  if (!manifest || !manifest->is_object()) return true;
  auto version = manifest->find("apiVersion");
  if (version == manifest->end() || version->is_null()) return true;
  auto major = api_major(*version);
  if (!major) return true;
  return *major >= min_major && *major <= max_major;
}

namespace testing {

ScopedTimeLimit::ScopedTimeLimit(double seconds) {
  std::lock_guard lock(time_limit_hook().mutex);
  time_limit_hook().limit = seconds;
}

ScopedTimeLimit::~ScopedTimeLimit() {
  std::lock_guard lock(time_limit_hook().mutex);
  // The limit is dropped, not set back to an earlier one, which is why these objects must not
  // overlap.
  time_limit_hook().limit.reset();
}

}  // namespace testing
}  // namespace server::connections::peer_transport
