/*
 * Pins the exact text that dumps and canonical_json produce, which follows Python's JSON output
 * for floats, separators and escapes. Each test passes small values or documents through the
 * writer and compares whole strings, so a changed space or digit fails.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

struct FloatCase {
  double value;
  const char* text;
};

TEST(JsonText, FloatsReadAsPythonRepr) {
  // Fixed notation holds from 0.0001 up to below 1e16; outside that an exponent of at least two
  // digits is used, as in 1e-05. Whole floats keep ".0", and the sign of negative zero survives.
  const FloatCase cases[] = {
      {5.0, "5.0"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {-1.25, "-1.25"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dumps(json(c.value)), c.text) << c.text;
}

TEST(JsonText, IntsStayInts) {
  EXPECT_EQ(base::dumps(json(5)), "5");
  // This is 2^53 + 1, which no double can hold; a detour through one would print a final 2.
  EXPECT_EQ(base::dumps(json(9007199254740993LL)), "9007199254740993");
  EXPECT_EQ(base::dumps(json::parse("[5, 5.0]")), "[5, 5.0]");
}

TEST(JsonText, SeparatorsOrderAndIndent) {
  json doc = json::parse(R"({"b": 1, "a": [1, 2.5, null, true]})");
  EXPECT_EQ(base::dumps(doc, {.sort_keys = true}), R"({"a": [1, 2.5, null, true], "b": 1})");
  EXPECT_EQ(base::dumps(doc, {.sort_keys = true, .compact = true}), R"({"a":[1,2.5,null,true],"b":1})");
  EXPECT_EQ(base::canonical_json(doc), R"({"a":[1,2.5,null,true],"b":1})");

  // ordered_json keeps insertion order, so "b" must stay ahead of "a" when sorting is not asked
  // for.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(R"({"b": 1, "a": 2})");
  EXPECT_EQ(base::dumps(ordered), R"({"b": 1, "a": 2})");

  json nested = json::parse(R"({"a": [1, {}], "b": []})");
  // Empty containers stay on one line even when indenting.
  EXPECT_EQ(base::dumps(nested, {.indent = 2}), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

TEST(JsonText, StringEscapes) {
  json s = std::string("\xC3\xA9\x01/\x7F\xF0\x9F\x98\x80\xE2\x80\xA8\"\\\n");
  // The emoji lies beyond U+FFFF, so its ASCII form is the surrogate pair d83d and de00.
  EXPECT_EQ(base::dumps(s), R"("\u00e9\u0001/\u007f\ud83d\ude00\u2028\"\\\n")");
  // Without ensure_ascii, the control byte 0x01, the quote, the backslash and the newline are
  // still escaped, while 0x7F and U+2028 go out raw.
  EXPECT_EQ(base::dumps(s, {.ensure_ascii = false}),
            "\"\xC3\xA9\\u0001/\x7F\xF0\x9F\x98\x80\xE2\x80\xA8\\\"\\\\\\n\"");
  // A broken UTF-8 byte cannot exist in a Python text; it reads as U+FFFD.
  EXPECT_EQ(base::dumps(json(std::string("a\xFF" "b"))), R"("a\ufffdb")");
}

}  // namespace
