/*
 * Checks the rules that rewrite or flag words in a text before it is used. Rules are JSON objects
 * filtered by their enabled flag, severity and scope. Applying them runs the block rules one after
 * another and returns the new text with a record of each replacement, whereas scanning leaves the
 * text alone and reports block and warn matches. Both raise TextPolicyError when a rule cannot be
 * evaluated, and both count offsets in characters, not bytes.
 */
#include "server/timing/text_policy.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/record.h"

namespace server::timing {
namespace {

using nlohmann::json;

// The defaults describe a rule that takes effect on speech: block severity, a speech scope and no
// enabled key, which counts as enabled. A case overrides single keys through extra.
json rule(const std::string& id, const std::string& pattern, const json& replacement, json extra = json::object()) {
  json r = {{"id", id},           {"kind", "regex"},     {"pattern", pattern}, {"replacement", replacement},
            {"severity", "block"}, {"scope", {"speech"}}, {"reason", "because"}};
  r.update(extra);
  return r;
}

struct ApplyCase {
  const char* name;
  std::string text;
  json rules;
  std::string expected;
  // Grouped by rule in the order the rules run, and by position within each rule.
  std::vector<TextPolicyFix> fixes;
};

// Each rule works on the output of the one before, and its offsets refer to the text it received.
// "A and cat" first becomes "cat and cat", so the second rule reports 0 and 8, although cat stood
// at 6 in the input. A rule's own replacements do not shift its offsets: the second "um" stays at
// 8 after the first is deleted.
TEST(ApplyTextPolicy, RewritesBlockMatches) {
  // References in a replacement are written with a backslash, so $1 goes in as plain text, and a
  // group that took no part in the match gives an empty string. In "éa" the empty matches fall at
  // 0, 1 and 2, although é takes two bytes in UTF-8; a step by bytes would cut it in half.
  const ApplyCase cases[] = {
      {"empty rule list", "keep me", json::array(), "keep me", {}},
      {"which rules apply",
       "a b c d e f",
       {rule("off", "a", "X", {{"enabled", false}}), rule("on", "b", "B"), rule("other-scope", "c", "X", {{"scope", {"ui"}}}),
        rule("no-scope", "d", "X", {{"scope", nullptr}}), rule("warn", "e", "X", {{"severity", "warn"}}),
        rule("odd-severity", "f", "X", {{"severity", "error"}})},
       "a B c d e f",
       {{"on", "b", "B", 2}}},
      {"null replacement deletes", "um, so, um", {rule("um", "um,? ?", nullptr)}, "so, ", {{"um", "um, ", "", 0}, {"um", "um", "", 8}}},
      {"dollar and group-like text inserted as written", "cost 5", {rule("d", "(\\d)", "$1 <g>")}, "cost $1 <g>",
       {{"d", "5", "$1 <g>", 5}}},
      {"group references",
       "John Smith",
       {rule("swap", "(?P<first>\\w+) (\\w+)", "\\2, \\g<first> [\\g<0>]\\t\\\\")},
       "Smith, John [John Smith]\t\\",
       {{"swap", "John Smith", "Smith, John [John Smith]\t\\", 0}}},
      {"unmatched group is empty", "ab", {rule("opt", "a(x)?b", "[\\1]")}, "[]", {{"opt", "ab", "[]", 0}}},
      {"newline escape", "a;b", {rule("semi", ";", "\\n")}, "a\nb", {{"semi", ";", "\n", 1}}},
      {"chained rules see earlier output",
       "A and cat",
       {rule("first", "A", "cat", {{"kind", "literal"}}), rule("second", "cat", "dog")},
       "dog and dog",
       {{"first", "A", "cat", 0}, {"second", "cat", "dog", 0}, {"second", "cat", "dog", 8}}},
      {"literal with pattern characters", "a.b[ axb[ a.b[", {rule("lit", "a.b[", "Z", {{"kind", "literal"}})},
       "Z axb[ Z", {{"lit", "a.b[", "Z", 0}, {"lit", "a.b[", "Z", 10}}},
      {"literal is case-sensitive", "Cat cat", {rule("lit", "cat", "dog", {{"kind", "literal"}})}, "Cat dog",
       {{"lit", "cat", "dog", 4}}},
      {"line anchors match on every line", "- one\n- two\n- three", {rule("bullet", "^- ", "")}, "one\ntwo\nthree",
       {{"bullet", "- ", "", 0}, {"bullet", "- ", "", 6}, {"bullet", "- ", "", 12}}},
      {"offsets count characters", "café bad", {rule("bad", "bad", "good")}, "café good", {{"bad", "bad", "good", 5}}},
      {"non-ASCII pattern", "a naïve idea", {rule("naive", "naïve", "naive")}, "a naive idea",
       {{"naive", "naïve", "naive", 2}}},
      {"empty matches step whole characters", "éa", {rule("gap", "x*", "-")}, "-é-a-",
       {{"gap", "", "-", 0}, {"gap", "", "-", 1}, {"gap", "", "-", 2}}},
      {"inline flags of the pattern", "Hello HELLO", {rule("hi", "(?i)hello", "hi")}, "hi hi",
       {{"hi", "Hello", "hi", 0}, {"hi", "HELLO", "hi", 6}}},
      // Classes and word boundaries follow Unicode, as the avatar engine's own evaluation does.
      {"a word boundary inside an accented word", "dr Smith, drôle", {rule("dr", "\\bdr\\b", "doctor")},
       "doctor Smith, drôle", {{"dr", "dr", "doctor", 0}}},
      {"digits of every script", "room ٣٤ or 12", {rule("num", "\\d+", "#")}, "room # or #",
       {{"num", "٣٤", "#", 5}, {"num", "12", "#", 11}}},
      {"word characters of every script", "naïve café", {rule("word", "\\w+", "w")}, "w w",
       {{"word", "naïve", "w", 0}, {"word", "café", "w", 6}}},
  };
  for (const auto& c : cases) {
    TextPolicyResult r = apply_text_policy(c.text, "speech", &c.rules);
    EXPECT_EQ(r.text, c.expected) << c.name;
    EXPECT_EQ(r.fixes, c.fixes) << c.name;
  }
}

TEST(ApplyTextPolicy, NothingToApply) {
  json rules = {rule("x", "x", "y")};
  EXPECT_EQ(apply_text_policy("xx", "speech", nullptr).text, "xx");
  // A default-constructed json is null, which has to mean the same as a null pointer: no rules.
  json null_rules;
  EXPECT_EQ(apply_text_policy("xx", "speech", &null_rules).text, "xx");
  EXPECT_EQ(apply_text_policy("", "speech", &rules).fixes.size(), 0u);
  // The rule's scope lists speech alone, so a request for ui leaves the text as it is.
  EXPECT_EQ(apply_text_policy("xx", "ui", &rules).text, "xx");
}

TEST(ApplyTextPolicy, FaultsNameTheRule) {
  struct Case {
    const char* name;
    std::string text;
    json rules;
    std::string message;
  };
  // Replacement escapes are read for literal rules too, and since a literal has no groups even \1
  // is out of range. In the row about a list, the nested braces build an object with the single
  // key id.
  const Case cases[] = {
      {"pattern does not compile", "abc", {rule("broken", "a(b", "x")}, "rule 'broken'"},
      {"group beyond the pattern", "abc", {rule("ref", "(a)", "\\2")}, "invalid group reference 2"},
      {"unknown group name", "abc", {rule("ref", "(a)", "\\g<nope>")}, "unknown group name"},
      {"unknown letter escape", "abc", {rule("esc", "a", "\\q")}, "bad escape \\q"},
      {"literal has no groups", "abc", {rule("lit", "a", "\\1", {{"kind", "literal"}})}, "invalid group reference 1"},
      {"pattern is not text", "abc", {rule("num", "a", "x", {{"pattern", 5}})}, "pattern is not text"},
      {"rules are not a list", "abc", {{"id", "x"}}, "not a list"},
      {"text is not UTF-8", "ab\xff", {rule("x", "a", "b")}, "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The exception is caught by hand because its message is part of the check: it has to point to
    // the rule or the fault.
    try {
      apply_text_policy(c.text, "speech", &c.rules);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const TextPolicyError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(ApplyTextPolicy, BacktrackingPatternFailsFast) {
  // The nested quantifiers can divide 30 letters in 2^29 ways, and the closing b makes each of
  // them fail at the $. The search has to be abandoned with an error that names this rule, before
  // the harmless second rule gets its turn.
  json rules = {rule("evil", "(a+)+$", "x"), rule("fine", "b", "c")};
  std::string text = std::string(30, 'a') + "b";
  auto begin = std::chrono::steady_clock::now();
  try {
    apply_text_policy(text, "speech", &rules);
    ADD_FAILURE() << "no error";
  } catch (const TextPolicyError& e) {
    EXPECT_NE(std::string(e.what()).find("rule 'evil'"), std::string::npos) << e.what();
  }
  EXPECT_THROW(scan_text_policy(text, "speech", &rules), TextPolicyError);
  // One clock covers the apply and the scan call, so the two share a single second.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
}

// Two rules match "very" at offset 11. The warn rule stands first in the list, yet the block
// finding comes first in the result, so severity settles equal offsets.
TEST(ScanTextPolicy, FindsBlockThenWarnSortedByOffset) {
  json rules = {
      rule("warn-word", "very", "x", {{"severity", "warn"}, {"reason", "weak"}}),
      rule("block-word", "very", "x"),
      rule("late-block", "end", "x"),
      rule("early-warn", "^it", "x", {{"severity", "warn"}}),
      rule("no-reason", "é", "x", {{"severity", "warn"}}),
      rule("off", "it", "x", {{"enabled", false}}),
  };
  // A rule without a reason must still be reported, with an empty reason in the finding at offset
  // 7.
  rules[4].erase("reason");
  // The é counts as one character, which puts "very" at 11; counted in bytes it would be at 12.
  std::string text = "it is véry very much the end";
  std::vector<TextPolicyFinding> expected = {
      {"early-warn", "warn", "it", 0, "because"},
      {"no-reason", "warn", "é", 7, ""},
      {"block-word", "block", "very", 11, "because"},
      {"warn-word", "warn", "very", 11, "weak"},
      {"late-block", "block", "end", 25, "because"},
  };
  EXPECT_EQ(scan_text_policy(text, "speech", &rules), expected);
  EXPECT_TRUE(scan_text_policy("", "speech", &rules).empty());
  EXPECT_TRUE(scan_text_policy(text, "speech", nullptr).empty());
  // A scan changes nothing and a warn rule never rewrites.
  EXPECT_EQ(apply_text_policy(text, "speech", &rules).text, "it is véry x much the x");
}

// A fix carries the replacement and a finding carries severity and reason, so the two key sets
// differ. Comparing whole objects keeps either from gaining or losing a key unnoticed.
TEST(TextPolicyRecords, DumpExactlyTheirKeys) {
  json fix = base::dump(TextPolicyFix{"r", "m", "x", 3});
  EXPECT_EQ(fix, (json{{"rule_id", "r"}, {"matched", "m"}, {"replacement", "x"}, {"offset", 3}}));
  json finding = base::dump(TextPolicyFinding{"r", "warn", "m", 3, "why"});
  EXPECT_EQ(finding, (json{{"rule_id", "r"}, {"severity", "warn"}, {"matched", "m"}, {"offset", 3}, {"reason", "why"}}));
}

}  // namespace
}  // namespace server::timing
