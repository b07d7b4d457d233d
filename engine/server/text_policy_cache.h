#pragma once
// The avatar engine's text policy as this engine keeps it: one cached row,
// fetched once at start-up and evaluated wherever narration is saved or
// compiled. Without a row the policy is advisory: apply changes nothing and
// scan finds nothing. Every function without a connection opens its own
// (get_db) and closes it before returning; a connection passed in is used
// and left open.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/sqlite.h"
#include "server/timing/text_policy.h"

namespace server {

// Fetches the current policy object ("version" and "rules") from the avatar
// engine; nullopt on any failure.
using TextPolicyFetch = std::function<std::optional<nlohmann::json>()>;

// Fetches through `fetch` and, when something came back, stores it as row 1
// (version, rules as JSON text, fetched_at now) in one statement. Returns the
// fetched object, or nullopt with the stored row untouched. Throws
// base::SqliteError.
std::optional<nlohmann::json> refresh_text_policy_cache(const TextPolicyFetch& fetch,
                                                        base::Connection* db = nullptr);

// The cached rules list, or nullopt when no row exists; never asks a peer.
// Throws base::SqliteError, or timing::TextPolicyError when the stored rules
// are not JSON.
std::optional<nlohmann::json> load_cached_text_policy(base::Connection* db = nullptr);

// Whether a cached row exists (the rules are enforced, not advisory).
bool policy_available(base::Connection* db = nullptr);

// timing::apply_text_policy over `rules`, or over the cached rules when none
// are given (read afresh on every call). Throws like both.
timing::TextPolicyResult apply_text_policy(const std::string& text, const std::string& scope = "speech",
                                           const nlohmann::json* rules = nullptr, base::Connection* db = nullptr);

// timing::scan_text_policy over `rules`, or over the cached rules.
std::vector<timing::TextPolicyFinding> scan_text_policy(const std::string& text, const std::string& scope = "speech",
                                                        const nlohmann::json* rules = nullptr,
                                                        base::Connection* db = nullptr);

}  // namespace server
