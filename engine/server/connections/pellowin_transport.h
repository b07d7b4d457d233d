#pragma once
// What every call of the avatar-engine client shares: the session fixed at the
// start of a call (base URL and headers), one request with the error mapping,
// JSON answers, and the replaceable monotonic clock of polls and waits.
// Internal to the client's sources.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/http_client.h"
#include "server/connections/pellowin_client.h"

namespace server::connections::pellowin_client::detail {

// The avatar engine as one call sees it.
using Session = peer_transport::Session;

// The registry's base URL for "pellowin", read now, with the API-version and
// bearer headers. Throws PellowinServiceUnreachable with the registry's
// message when there is no row.
Session open_session();

// One request to `path` (relative to the base URL, query included) with
// `body` as JSON when given; returns the answer of any status. Throws
// PellowinServiceUnreachable (no connection, connect time-out, any other
// transport failure) or PellowinServiceTimeout (a stall after connecting).
base::HttpResponse exchange(const Session& session, const std::string& method, const std::string& path,
                            const nlohmann::json* body, const Timeouts& limits);

// exchange() that also refuses an error status: PellowinServiceUnreachable
// "HTTP <code>: " and at most 200 characters of the body.
base::HttpResponse send(const Session& session, const std::string& method, const std::string& path,
                        const nlohmann::json* body, const Timeouts& limits);

// The answer's body as JSON; throws PellowinProtocolError naming `path`.
nlohmann::json parse_answer(const base::HttpResponse& answer, const std::string& path);

// `id` as one path segment, percent-encoded; throws PellowinProtocolError for
// "", "." and "..", which would name another path.
std::string path_segment(const std::string& id);

// `text` as JSON, null when absent.
nlohmann::json nullable(const std::optional<std::string>& text);

// Seconds on a monotonic clock, and a sleep, both replaceable by tests.
double monotonic_seconds();
void sleep_seconds(double seconds);

}  // namespace server::connections::pellowin_client::detail
