/*
 * Keeps the text policy's rules in a single database row and applies them to text. A refresh
 * checks the fetched object before it opens a connection and then replaces the row. Apply and scan
 * use the caller's rules if given, else those read from the row, and pass a null pointer on when
 * there is no row. Empty text returns before the database is touched.
 */
#include "server/text_policy_cache.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/time_text.h"
#include "server/db.h"

namespace server {

namespace {

using nlohmann::json;

// Runs `work` on `db`, or on a connection of its own (schema ensured) that is
// closed before returning.
template <typename Work>
auto on_connection(base::Connection* db, Work&& work) {
  if (db) {
    init_db(*db);
    return work(*db);
  }
  // Destroyed on return, so `work` has to hand back a value that does not depend on the
  // connection.
  base::Connection own = get_db();
  init_db(own);
  return work(own);
}

// A version that is not a string is stored as its JSON text, so the number 3 becomes "3".
std::string version_text(const json& policy) {
  auto it = policy.find("version");
  if (it == policy.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : base::dumps(*it);
}

}  // namespace

std::optional<json> refresh_text_policy_cache(const TextPolicyFetch& fetch, base::Connection* db) {
  // An empty `fetch` counts as a failed fetch.
  std::optional<json> policy = fetch ? fetch() : std::nullopt;
  // An answer without a rules list is as good as none: storing it would make
  // every later save fail on the cached rules.
  if (!policy || !policy->is_object()) return std::nullopt;
  auto rules = policy->find("rules");
  if (rules == policy->end() || !rules->is_array()) return std::nullopt;
  on_connection(db, [&](base::Connection& c) {
    return c.execute(
        "INSERT INTO text_policy_cache (id, version, rules_json, fetched_at) VALUES (1, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET version = excluded.version, rules_json = excluded.rules_json, "
        "fetched_at = excluded.fetched_at",
        {version_text(*policy), base::dumps(*rules), base::iso_utc()});
  });
  return policy;
}

std::optional<json> load_cached_text_policy(base::Connection* db) {
  std::optional<std::string> text = on_connection(db, [](base::Connection& c) -> std::optional<std::string> {
    auto row = c.query_one("SELECT rules_json FROM text_policy_cache WHERE id = 1");
    if (!row) return std::nullopt;
    // A null column becomes empty text, which fails to parse below and throws, so it is not
    // mistaken for a missing row.
    return row->text("rules_json").value_or("");
  });
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const json::parse_error& e) {
    throw timing::TextPolicyError(std::string("cached text policy rules are not valid JSON: ") + e.what());
  }
}

bool policy_available(base::Connection* db) {
  return on_connection(db, [](base::Connection& c) {
    // Looks for the row only and does not parse its rules.
    return c.query_one("SELECT 1 FROM text_policy_cache WHERE id = 1").has_value();
  });
}

timing::TextPolicyResult apply_text_policy(const std::string& text, const std::string& scope, const json* rules,
                                           base::Connection* db) {
  if (text.empty()) return {text, {}};
  if (rules) return timing::apply_text_policy(text, scope, rules);
  std::optional<json> cached = load_cached_text_policy(db);
  // `cached` must outlive the call, since the pointer leads into it.
  return timing::apply_text_policy(text, scope, cached ? &*cached : nullptr);
}

std::vector<timing::TextPolicyFinding> scan_text_policy(const std::string& text, const std::string& scope,
                                                        const json* rules, base::Connection* db) {
  if (text.empty()) return {};
  if (rules) return timing::scan_text_policy(text, scope, rules);
  std::optional<json> cached = load_cached_text_policy(db);
  return timing::scan_text_policy(text, scope, cached ? &*cached : nullptr);
}

}  // namespace server
