#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>

namespace base {
namespace {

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
  const std::string r = "\xEF\xBF\xBD";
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
