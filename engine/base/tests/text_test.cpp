/*
 * Checks the text helpers through tables of input and expected result: reading a number, replacing
 * broken UTF-8 and tidying a name.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>

namespace base {
namespace {

// Whitespace around the number is allowed, but anything left over refuses the whole text, so
// "1.5s" does not give 1.5. "1e999" is too large for a double and is refused like a written "inf".
TEST(ParseReal, ReadsOnlyAWholeFiniteNumber) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1.5", 1.5},        {" -3 \n", -3.0},    {"2e-3", 0.002},     {"0", 0.0},
      {"", std::nullopt},  {"  ", std::nullopt}, {"N/A", std::nullopt}, {"1.5s", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"1e999", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_real(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Expected bytes are Python's bytes.decode("utf-8", "replace").
TEST(Utf8ReplaceInvalid, ReplacesEachBrokenSequenceAsPythonDoes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // A sequence that was valid until it was cut short gives one replacement, so E2 82 becomes one.
  // In ED A0 80 the second byte may not follow the first, so each of the three is replaced.
  // Literals are split after some escapes because \x takes in every hex digit that follows.
  const Case cases[] = {
      {"abc", "abc"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xF0\x9F\x8E\xAC"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // truncated at the end
      {"\xE2\x82" "A", r + "A"},             // cut short by an ASCII byte
      {"\xED\xA0\x80", r + r + r},           // a surrogate
      {"\xC0\xAF", r + r},                   // an overlong form
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_replace_invalid(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base

TEST(CleanName, KeepsTextAndDropsControlCharactersAndBrokenBytes) {
  // Built by count, since a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  struct Case {
    std::string in, out;
  };
  // A run of whitespace controls becomes one space, while other controls vanish without one.
  for (const auto& c : std::vector<Case>{
           {"Theme 2 — Ünïcode", "Theme 2 — Ünïcode"},
           {"  Padded\t", "Padded"},
           {"A" + nul + "B", "AB"},
           {"Esc\x1b[31mRed\x1b[0m", "Esc[31mRed[0m"},
           {"One\r\nTwo\tThree\n\n\nFour", "One Two Three Four"},
           {"Del\x7f" "C1\xc2\x85\xc2\x9b" "end", "DelC1end"},
           {"\xc2\xa0nbsp stays", "\xc2\xa0nbsp stays"},
           {"Bad\xff\xfe" "Bytes\xe2\x82", "Bad\xEF\xBF\xBD\xEF\xBF\xBD" "Bytes\xEF\xBF\xBD"},
           {nul + "\x1b", ""},
       }) {
    EXPECT_EQ(base::clean_name(c.in), c.out) << base::utf8_replace_invalid(c.in);
  }
}
