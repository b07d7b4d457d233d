#pragma once
// The avatar engine's text policy, evaluated here: "block" rules rewrite what
// must not reach speech synthesis, "warn" rules report what reads badly. The
// rules are JSON objects as the avatar engine publishes them (id, kind,
// pattern, replacement, severity, scope, enabled, reason); the evaluation
// mirrors that engine's own, so both agree on what a rule does. Pure: the
// cached rule set is read by the caller (server/text_policy_cache.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "base/record.h"

namespace server::timing {

// A rule that cannot run (its pattern does not compile or needs too much
// work, its replacement cannot be expanded), rules that are not a list, or a
// text that is not UTF-8. The message names the rule id.
Q_ERROR(TextPolicyError, base::Error);

// One rewritten match. offset counts code points in the text as the rule
// received it.
struct TextPolicyFix {
  std::string rule_id;
  std::string matched;
  std::string replacement;
  int64_t offset = 0;
  static const base::record::RecordTable& table();
  bool operator==(const TextPolicyFix&) const = default;
};

// One reported match; offset counts code points in the unchanged text.
struct TextPolicyFinding {
  std::string rule_id;
  std::string severity;
  std::string matched;
  int64_t offset = 0;
  std::string reason;
  static const base::record::RecordTable& table();
  bool operator==(const TextPolicyFinding&) const = default;
};

struct TextPolicyResult {
  std::string text;
  std::vector<TextPolicyFix> fixes;
};

// `text` with every enabled "block" rule of `scope` applied in list order,
// each to the output of the ones before it, and one fix per match. No rules
// (nullptr or an empty list) or an empty text: unchanged, no fixes. Throws
// TextPolicyError.
TextPolicyResult apply_text_policy(const std::string& text, const std::string& scope,
                                   const nlohmann::json* rules);

// Every match of the enabled "block", then "warn" rules of `scope` in the
// unchanged text, sorted stably by offset. Throws TextPolicyError.
std::vector<TextPolicyFinding> scan_text_policy(const std::string& text, const std::string& scope,
                                                const nlohmann::json* rules);

// Speakable characters, as the avatar engine counts them when it calibrates:
// Unicode letters and numbers (categories L and N) and the ASCII apostrophe
// U+0027 (not U+2019); 0 for an empty text. Invalid UTF-8 counts nothing.
int64_t count_speakable_chars(std::string_view text);

// Runs of non-white-space characters (any Unicode white space separates them)
// holding at least one letter or number.
int64_t count_speakable_words(std::string_view text);

}  // namespace server::timing
