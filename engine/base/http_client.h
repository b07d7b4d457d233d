#pragma once
// The one HTTP client (libcurl). A transport failure (refused, time-out, bad
// address) is an HttpTransportError with its kind; any HTTP status is an answer.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace base {

// What kind of transport failure ended a request, read from libcurl's result
// so that no caller has to read the message.
enum class TransportErrorKind {
  not_connected,    // refused, unreachable or unresolved: no connection was made
  connect_timeout,  // no connection within connect_timeout
  timeout,          // connected, then the whole-request or low-speed limit passed
  too_large,        // the answer's body passed the request's size cap
  other,            // anything else (a reset, a malformed answer, an aborted stream)
};

class HttpTransportError : public Error {
 public:
  explicit HttpTransportError(const std::string& message, TransportErrorKind kind = TransportErrorKind::other)
      : Error(message), kind_(kind) {}
  TransportErrorKind kind() const noexcept { return kind_; }
  const char* type_name() const noexcept override { return "HttpTransportError"; }

 private:
  TransportErrorKind kind_;
};

// What http_request collects of one answer by default: far more than any
// JSON document a peer sends, far less than memory.
inline constexpr size_t DEFAULT_MAX_BODY_BYTES = 64u << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;   // sent as is; set a Content-Type header for it
  double connect_timeout = 10.0;     // seconds
  double timeout = 30.0;             // whole request, seconds; 0 = none
  bool follow_redirects = false;
  // Abort when fewer than `low_speed_bytes` per second arrive for
  // `low_speed_seconds` (0 = off): a stalled transfer ends instead of hanging.
  long low_speed_bytes = 0;
  long low_speed_seconds = 0;
  // The largest body http_request collects (0 = no cap). A larger answer
  // ends the transfer at the cap, so an endless answer cannot fill memory.
  // http_stream hands every chunk on and leaves the counting to its caller.
  size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // empty for streamed calls

  std::optional<std::string> header(const std::string& lower_name) const;
};

// Performs the request and collects the body. An answer larger than
// max_body_bytes throws HttpTransportError (too_large) "answer larger than
// the limit of <size>".
HttpResponse http_request(const HttpRequest& request);

// Performs the request and hands each body chunk to `on_chunk` as it arrives;
// returning false from it aborts the transfer (HttpTransportError "aborted").
// The headers are known before the first chunk (see `on_headers`).
HttpResponse http_stream(const HttpRequest& request,
                         const std::function<bool(std::string_view chunk)>& on_chunk,
                         const std::function<void(const HttpResponse& head)>& on_headers = {});

// Convenience: a JSON body and Accept header; returns the raw answer.
HttpResponse http_json(const std::string& method, const std::string& url, const std::string& json_body,
                       std::vector<std::pair<std::string, std::string>> headers = {}, double timeout = 30.0);

// Percent-encodes one URL component: every byte but the RFC 3986 unreserved
// characters (A-Z a-z 0-9 - . _ ~), so "a/b?c" becomes "a%2Fb%3Fc".
std::string url_encode(std::string_view text);

}  // namespace base
