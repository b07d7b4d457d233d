#pragma once
// What every peer client (avatar, instrument and media engines) shares: the
// session fixed when a call starts, one request with the limits of its
// profile, error statuses, and the plugin-API version check. The transport
// failure itself (base::HttpTransportError, with its kind) is left to each
// client to map onto its own error family.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/http_client.h"

namespace server::connections::peer_transport {

// What a peer may send as a JSON answer: far more than any manifest,
// catalogue or job state, small enough that an endless answer cannot grow
// the engine's memory noticeably.
inline constexpr size_t MAX_JSON_ANSWER_BYTES = 4u << 20;
// What a manifest or health answer may be: a small document.
inline constexpr size_t MAX_SMALL_ANSWER_BYTES = 1u << 20;
// What a download (a rendered video, a generated image) may be.
inline constexpr size_t MAX_DOWNLOAD_BYTES = 1u << 30;

// Limits of one request: seconds for connecting and for a stalled transfer
// (less than one byte a second for longer than `write` or `read`), and bytes
// for the answer. Nothing is pooled, so there is no limit for waiting on a
// pooled connection. The whole request ends after the longest of the three
// time limits (its deadline), however the peer trickles.
struct Timeouts {
  double connect;
  double write;
  double read;
  size_t max_answer_bytes = MAX_JSON_ANSWER_BYTES;
};

// The whole-request deadline of `limits`, in seconds.
double deadline_seconds(const Timeouts& limits);

// A peer as one call sees it.
struct Session {
  std::string base_url;  // without a trailing "/"
  std::vector<std::pair<std::string, std::string>> headers;
};

// The registry's base URL of `connection_id` read now, without a trailing
// "/". Throws ConnectionNotFound (registry.h) when there is no row.
std::string registry_base_url(const std::string& connection_id);

// One request to `path` (relative to the base URL, query included) with
// `body` as JSON when given; redirects are not followed. Returns the answer
// of any status; throws base::HttpTransportError with its kind (timeout for
// the deadline, too_large for an answer past the cap).
base::HttpResponse exchange(const Session& session, const std::string& method, const std::string& path,
                            const nlohmann::json* body, const Timeouts& limits);

// For the life of the object, on this thread, a peer that ran out of time
// once is not waited for again: a later request to the same base URL fails
// at once with that time-out. A route that asks one peer several times holds
// its caller for one deadline when the peer hangs, not for one per request.
// Job polling stays outside such a scope: it retries on purpose.
class WaitOncePerPeer {
 public:
  WaitOncePerPeer();
  ~WaitOncePerPeer();
  WaitOncePerPeer(const WaitOncePerPeer&) = delete;
  WaitOncePerPeer& operator=(const WaitOncePerPeer&) = delete;

  // The time-out remembered for `base_url` in this scope or an outer one.
  const base::HttpTransportError* timed_out(const std::string& base_url) const;
  void remember(const std::string& base_url, const base::HttpTransportError& error);
  // The innermost scope of this thread, or nullptr.
  static WaitOncePerPeer* current();

 private:
  WaitOncePerPeer* outer_;
  std::vector<std::pair<std::string, base::HttpTransportError>> timed_out_;
};

// Whether `status` lies outside 200 to 299.
bool is_error_status(long status);

// "HTTP <code>: " and the first 200 characters of the answer's body.
std::string status_text(const base::HttpResponse& answer);

// The first `count` characters of UTF-8 `text` (never a cut sequence).
std::string first_chars(const std::string& text, size_t count);

// Whether `text` is one plain path segment: not empty, neither "." nor "..",
// without "/" or "\".
bool is_single_segment(const std::string& text);

// For best-effort calls, which never throw: what `fetch` answers when it is
// a JSON object, nullopt when it throws or answers anything else.
std::optional<nlohmann::json> object_or_nothing(const std::function<nlohmann::json()>& fetch) noexcept;

// For best-effort calls: whether `call` returns without throwing.
bool succeeds(const std::function<void()>& call) noexcept;

// Whether a plugin manifest's "apiVersion" major (the text before its first
// ".", a whole number) lies in [min_major, max_major]. No manifest, no or a
// null "apiVersion", or one whose major is no whole number: compatible.
bool api_version_compatible(const std::optional<nlohmann::json>& manifest, long long min_major,
                            long long max_major);

}  // namespace server::connections::peer_transport
