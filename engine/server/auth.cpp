/*
 * Decides whether a request may act for an account, by access token or by signed ticket. A token
 * is hashed, looked up in the SQLite cache and, when the row is missing or stale, checked with the
 * remote server; the outcome then replaces the row, deletes it or, during an outage, falls back on
 * it. Tickets need neither database nor network: minting and verifying share a key held in process
 * memory, so a restart invalidates outstanding ones. Concurrent token checks share a counter that
 * caps how many wait on the server.
 */
#include "server/auth.h"
#include "server/auth_internal.h"


#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/env.h"
#include "base/hashing.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/time_text.h"
#include "base/url.h"
#include "server/db.h"

namespace server {
namespace {

using nlohmann::json;

bool is_admin_text(const json& value) {
  return value.is_string() && base::ascii_lower(base::trim(value.get<std::string>())) == "admin";
}

// A member read as text: strings as they are, numbers in their JSON form
// (an account id may be numeric), anything else empty.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

// Demands the JSON literal true: a missing key, 1 or the string "true" all give false.
bool true_member(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

AuthedUser user_from_answer(const json& answer) {
  static const json kNoUser = json::object();
  // The presence test comes first because operator[] on a const json must not be given a missing
  // key; with no "user" the id and email come out empty.
  const json& user = answer.contains("user") ? answer["user"] : kNoUser;
  AuthedUser account{text_member(user, "id"), text_member(user, "email"), true_member(answer, "emailVerified")};
  if (auto tier = answer.find("tier"); tier != answer.end() && is_admin_text(*tier)) account.is_admin = true;
  // Either source is enough: a "tier" of "free" with products ["basic", "admin"] still yields an
  // admin.
  if (auto products = answer.find("products"); products != answer.end() && products->is_array())
    account.is_admin = account.is_admin || std::any_of(products->begin(), products->end(), is_admin_text);
  return account;
}

// The HMAC key: 32 random bytes as 64 hex characters, made on first use and
// fixed for the life of the process (function-local statics are initialised
// exactly once even when two threads arrive together). Never stored or logged.
const std::string& ticket_secret() {
  static const std::string secret = base::random_hex(64);
  return secret;
}

std::string sign(std::string_view payload) { return base::hmac_sha256_hex(ticket_secret(), payload); }

long long whole_now() { return static_cast<long long>(std::floor(base::epoch_seconds())); }

constexpr const char* kNotAuthenticated = "Not authenticated";
constexpr const char* kSessionExpired = "Session expired. Please sign in again.";
constexpr const char* kInsecureServer =
    "QUORVANE_AUTH_SERVER must use https (plain http only to a loopback host)";
constexpr const char* kUnreachable = "Cannot reach the authentication server. Check your connection and sign in again.";

std::shared_ptr<spdlog::logger> logger() { return base::log::get("server.auth"); }

struct CachedValidation {
  AuthedUser user;
  double validated_at = 0;
};

// The cache only ever saves a trip to the server: every failure below is
// logged and treated as "no row" (reads) or ignored (writes, deletes). Each
// access is its own connection, so concurrent requests need no lock here.
// Messages name the failure only, never the token or its hash.
std::optional<CachedValidation> cache_read(const std::string& token_hash) {
  try {
    auto db = get_db();
    auto row = db.query_one("SELECT user_json, validated_at FROM auth_validation_cache WHERE token_hash = ?",
                            {token_hash});
    if (!row) return std::nullopt;
    auto user_text = row->text("user_json");
    auto validated_at = row->real("validated_at");
    if (!user_text || !validated_at) return std::nullopt;
    // Unparsable text becomes a discarded value instead of an exception; that is no object, so
    // user_from_json turns it into a cache miss.
    auto user = user_from_json(json::parse(*user_text, nullptr, /*allow_exceptions=*/false));
    if (!user) return std::nullopt;
    return CachedValidation{*user, *validated_at};
  } catch (const std::exception& e) {
    logger()->warn("Auth validation cache read failed: {}", e.what());
    return std::nullopt;
  }
}

void cache_write(const std::string& token_hash, const AuthedUser& user, double validated_at) {
  try {
    auto db = get_db();
    base::with_tx(db, base::TxMode::deferred, [&](base::Connection& c) {
      c.execute("INSERT OR REPLACE INTO auth_validation_cache (token_hash, user_json, validated_at) VALUES (?, ?, ?)",
                {token_hash, user_to_json(user).dump(), validated_at});
    });
  } catch (const std::exception& e) {
    logger()->warn("Auth validation cache write failed: {}", e.what());
  }
}

void cache_delete(const std::string& token_hash) {
  try {
    auto db = get_db();
    base::with_tx(db, base::TxMode::deferred, [&](base::Connection& c) {
      c.execute("DELETE FROM auth_validation_cache WHERE token_hash = ?", {token_hash});
    });
  } catch (const std::exception& e) {
    logger()->warn("Auth validation cache delete failed: {}", e.what());
  }
}

}  // namespace

std::string auth_server() {
  return base::url::without_trailing_slash(
      base::env::get("QUORVANE_AUTH_SERVER").value_or(std::string(DEFAULT_AUTH_SERVER)));
}

// The keys must match those user_from_json reads: the cache spells "email_verified" where the
// server's answer spells "emailVerified", so the two readers are not interchangeable.
json user_to_json(const AuthedUser& user) {
  return {{"id", user.id}, {"email", user.email}, {"email_verified", user.email_verified}, {"is_admin", user.is_admin}};
}

std::optional<AuthedUser> user_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  return AuthedUser{text_member(value, "id"), text_member(value, "email"), true_member(value, "email_verified"),
                    true_member(value, "is_admin")};
}

namespace {

// Shared by concurrent requests; atomic so that counting and reading the new total is one step.
std::atomic<int> upstream_checks{0};

struct UpstreamSlot {
  UpstreamSlot() {
    // Counts first and tests the result, so two threads cannot both take the last place. With 128
    // held, the next arrival reaches 129, steps back and throws. The decrement is done by hand
    // because a destructor does not run for an object whose constructor threw.
    if (++upstream_checks > MAX_UPSTREAM_CHECKS) {
      --upstream_checks;
      throw AuthServerUnreachable("too many validations waiting on the auth server");
    }
  }
  ~UpstreamSlot() { --upstream_checks; }
  UpstreamSlot(const UpstreamSlot&) = delete;
  UpstreamSlot& operator=(const UpstreamSlot&) = delete;
};

}  // namespace

namespace detail {

std::optional<AuthedUser> _validate_upstream(const std::string& token) {
  const std::string server = auth_server();
  // The bearer token must never cross the network readable by anyone on the
  // path; a misconfigured server is treated as one that cannot be reached.
  if (!base::url::is_secure_or_loopback(server)) throw AuthServerUnreachable(kInsecureServer);
  base::HttpRequest request;
  request.url = server + "/auth/validate";
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  request.connect_timeout = AUTH_TIMEOUT_SECONDS;
  request.timeout = AUTH_TIMEOUT_SECONDS;
  // A redirect therefore comes back as a 3xx status and falls under the non-200 refusal below.
  request.follow_redirects = false;
  base::HttpResponse response;
  try {
    response = base::http_request(request);
  } catch (const base::HttpTransportError& e) {
    throw AuthServerUnreachable(e.what());
  }
  if (response.status == 401 || response.status == 403) return std::nullopt;
  // Must precede the general non-200 test: as an exception, an outage lets validate_token use its
  // grace period, whereas nullopt would delete the cached row.
  if (response.status >= 500) throw AuthServerUnreachable("auth server returned " + std::to_string(response.status));
  if (response.status != 200) return std::nullopt;
  json answer = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  // A 200 with an unreadable body, such as a proxy's HTML page, says nothing about the token, so
  // it counts as an outage.
  if (answer.is_discarded()) throw AuthServerUnreachable("auth server returned non-JSON");
  if (!true_member(answer, "valid")) return std::nullopt;
  return user_from_answer(answer);
}

}  // namespace detail

std::optional<std::string> bearer_token(std::string_view authorization) {
  auto blank = authorization.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  if (base::ascii_lower(std::string(authorization.substr(0, blank))) != "bearer") return std::nullopt;
  std::string token = base::trim(std::string(authorization.substr(blank + 1)));
  if (token.empty()) return std::nullopt;
  return token;
}

AuthedUser validate_token(const std::string& token) {
  using Kind = AuthRefused::Kind;
  if (token.empty()) throw AuthRefused(Kind::NotAuthenticated, kNotAuthenticated);
  // The cache is keyed by this hash, so the token itself is not written to the database.
  const std::string token_hash = base::sha256_hex(token);
  auto cached = cache_read(token_hash);
  // Taken before the upstream call and reused as validated_at, so time spent waiting for the
  // server counts towards the row's age.
  const double now = base::epoch_seconds();
  // A row aged 299 seconds answers here; at 300 the server is asked, but the row stays at hand for
  // the catch block.
  if (cached && now - cached->validated_at < FRESH_TTL_SECONDS) return cached->user;

  std::optional<AuthedUser> user;
  try {
    // Built inside the try so that reaching the cap is handled like a transport failure, grace
    // period included; the slot is released before the cache is written.
    UpstreamSlot slot;
    user = detail::_validate_upstream(token);
  } catch (const AuthServerUnreachable& e) {
    // The grace counts from the last successful validation; using it does
    // not extend it, so the row is left as it is.
    if (cached && now - cached->validated_at < GRACE_SECONDS) {
      logger()->warn("Auth server unreachable ({}); using a cached validation", e.what());
      return cached->user;
    }
    logger()->warn("Auth server unreachable: {}", e.what());
    throw AuthRefused(Kind::Unreachable, kUnreachable);
  }
  // The server did answer, and said no. Deleting the row keeps a later outage from reviving the
  // refused token through the grace period.
  if (!user) {
    cache_delete(token_hash);
    throw AuthRefused(Kind::SessionExpired, kSessionExpired);
  }
  cache_write(token_hash, *user, now);
  return *user;
}

std::string mint_ticket(const AuthedUser& user, std::string_view scope) {
  // For id "42" and scope "stream" at second 1000 the payload is "42:stream:1120"; the signature
  // covers all three fields, so none can be altered alone.
  std::string payload = user.id + ":" + std::string(scope) + ":" + std::to_string(whole_now() + TICKET_TTL_SECONDS);
  return payload + ":" + sign(payload);
}

bool verify_ticket(std::string_view ticket, std::string_view scope) {
  // The signature is hex and holds no colon, so the last colon ends the payload.
  auto last = ticket.rfind(':');
  if (ticket.empty() || last == std::string_view::npos) return false;
  std::string_view payload = ticket.substr(0, last);
  // Compared first, so the fields below are parsed only from a payload signed with this process's
  // key.
  if (!base::constant_time_equal(sign(payload), ticket.substr(last + 1))) return false;
  auto first = payload.find(':');
  auto second = first == std::string_view::npos ? first : payload.find(':', first + 1);
  if (second == std::string_view::npos || payload.find(':', second + 1) != std::string_view::npos) return false;
  if (payload.substr(first + 1, second - first - 1) != scope) return false;
  std::string_view expiry_text = payload.substr(second + 1);
  long long expiry = 0;
  auto [end, ec] = std::from_chars(expiry_text.data(), expiry_text.data() + expiry_text.size(), expiry);
  // The digits must fill the whole field: "1120x", an empty field and a number too large for long
  // long are refused.
  if (ec != std::errc() || end != expiry_text.data() + expiry_text.size()) return false;
  // The expiry second itself still counts: a ticket minted at 1000 passes through 1120 and fails
  // at 1121.
  return expiry >= whole_now();
}

namespace {
// Entries are compared as plain text, so the placeholder names must match the route declarations
// letter for letter; a renamed placeholder stops tickets on that route.
constexpr std::string_view TICKET_ROUTES[] = {
    "/api/fonts/file",
    "/api/media/audio",
    "/api/media/video",
    "/api/queue/status",
    "/api/projects/files",
    "/api/projects/{project_id}/final",
    "/api/catalog/sources/{name}/video",
    "/api/projects/{project_id}/output",
    "/api/projects/{project_id}/render",
    "/api/projects/{project_id}/measure",
    "/api/media-assets/{asset_id}/preview",
    "/api/projects/{project_id}/thumbnail",
    "/api/projects/{project_id}/assets/{filename}",
    "/api/hyperframes/blocks/{name}/source",
    "/api/hyperframes/compositions/{comp_id}/video",
    "/api/hyperframes/compositions/{comp_id}/render",
    "/api/projects/{project_id}/output/master-audio",
    "/api/hyperframes/compositions/{comp_id}/thumbnail",
    "/api/projects/{project_id}/renders/{render_id}/video",
    "/api/projects/{project_id}/scenes/{scene_id}/preview",
    "/api/projects/{project_id}/effects/{effect_id}/master",
    "/api/projects/{project_id}/renders/{render_id}/master",
    "/api/projects/{project_id}/renders/{render_id}/thumbnail",
    "/api/projects/{project_id}/renders/{render_id}/master-audio",
    "/api/hyperframes/compositions/{comp_id}/history/{history_id}/video",
    "/api/projects/{project_id}/effects/{effect_id}/master-audio/download",
    "/api/projects/{project_id}/scenes/{scene_id}/history/{entry_id}/video",
    "/api/projects/{project_id}/effects/{effect_id}/history/{entry_id}/master",
    "/api/projects/{project_id}/effects/{effect_id}/render-history/{entry_id}/audio",
    "/api/projects/{project_id}/effects/{effect_id}/render-history/{entry_id}/video",
    "/api/projects/{project_id}/effects/{effect_id}/history/{entry_id}/master-audio/download",
};
}  // namespace

const std::span<const std::string_view> TICKET_ROUTE_PATHS = TICKET_ROUTES;

// An exact match, no pattern: "/api/projects/7/final" is refused, so the caller must pass the
// template rather than the request path.
bool ticket_route_allowed(std::string_view api_template) {
  return std::find(TICKET_ROUTE_PATHS.begin(), TICKET_ROUTE_PATHS.end(), api_template) != TICKET_ROUTE_PATHS.end();
}

}  // namespace server
