#include "base/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

Spans spans(const base::Regex& re, std::string_view subject) {
  Spans out;
  for (const auto& m : re.find_all(subject)) out.emplace_back(m.begin(), m.end());
  return out;
}

TEST(Regex, FindAllWalksLikeAGlobalReplace) {
  struct Case {
    std::string pattern;
    std::string subject;
    Spans expected;
  };
  const Case cases[] = {
      {"x*", "abxd", {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}},  // empty right after a match is kept
      {"|a", "a", {{0, 0}, {0, 1}, {1, 1}}},                     // retried non-empty at the same place
      {"", "é", {{0, 0}, {2, 2}}},                                // one code point, never half of one
      {"", "a€b", {{0, 0}, {1, 1}, {4, 4}, {5, 5}}},
      {"ab", "ababab", {{0, 2}, {2, 4}, {4, 6}}},
      {"^x", "x\nx\nx", {{0, 1}}},  // no multiline unless asked
      {"é+", "café éé", {{3, 5}, {6, 10}}},
  };
  for (const auto& c : cases) EXPECT_EQ(spans(base::Regex(c.pattern), c.subject), c.expected) << c.pattern;
}

TEST(Regex, FlagsAndGroups) {
  base::RegexFlags multiline;
  multiline.multiline = true;
  EXPECT_EQ(spans(base::Regex("^x", multiline), "x\nx\nx"), (Spans{{0, 1}, {2, 3}, {4, 5}}));

  base::RegexFlags literal;
  literal.literal = true;
  EXPECT_EQ(spans(base::Regex("a.b[", literal), "axb a.b[ a.b["), (Spans{{4, 8}, {9, 13}}));

  base::Regex re("(?<word>\\w+)(-(\\d))?");
  EXPECT_EQ(re.capture_count(), 3);
  EXPECT_EQ(re.group_number("word"), 1);
  EXPECT_EQ(re.group_number("nope"), std::nullopt);
  auto m = re.search("  ab ", 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->groups.size(), 4u);
  EXPECT_EQ(m->groups[1], std::make_pair(size_t{2}, size_t{4}));
  EXPECT_FALSE(m->groups[2].has_value());
  EXPECT_FALSE(m->groups[3].has_value());
  EXPECT_FALSE(re.search("ab", 3).has_value());  // past the end
}

TEST(Regex, RefusesWhatItCannotRunSafely) {
  // A pattern that does not compile names the fault.
  try {
    base::Regex bad("a(b");
    FAIL() << "compiled";
  } catch (const base::RegexError& e) {
    EXPECT_NE(std::string(e.what()).find("offset 3"), std::string::npos) << e.what();
  }
  EXPECT_THROW(base::Regex(std::string(70'000, 'a')), base::RegexError);

  // Catastrophic backtracking runs out of its limit instead of hanging.
  base::Regex nested("(a+)+$");
  auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(nested.find_all(std::string(30, 'a') + "b"), base::RegexError);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));

  // Invalid UTF-8 is refused, or matched around when the caller asks for it.
  std::string invalid = "ok \xff ok";
  EXPECT_THROW(base::Regex("ok").find_all(invalid), base::RegexError);
  base::RegexFlags tolerant;
  tolerant.tolerate_invalid_utf = true;
  EXPECT_EQ(spans(base::Regex("ok", tolerant), invalid), (Spans{{0, 2}, {5, 7}}));
}

TEST(Utf8, ValidityAndSteps) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},          {"plain", true},      {"café €𝄞", true},  {"\xff", false},
      {"\xc3", false},     {"\xc0\xaf", false},  // overlong "/"
      {"\xed\xa0\x80", false},                   // a surrogate
      {"\xf4\x90\x80\x80", false},               // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_valid_utf8(c.text), c.valid) << c.text;
  std::string s = "aé€𝄞";
  EXPECT_EQ(base::utf8_step(s, 0), 1u);
  EXPECT_EQ(base::utf8_step(s, 1), 2u);
  EXPECT_EQ(base::utf8_step(s, 3), 3u);
  EXPECT_EQ(base::utf8_step(s, 6), 4u);
  EXPECT_EQ(base::utf8_step("\xff\x80x", 0), 2u);  // a stray byte and its stray continuation
}

}  // namespace
