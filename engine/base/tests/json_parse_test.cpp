/*
 * Checks the guards for JSON that comes from outside: nesting beyond kMaxJsonDepth and numbers too
 * large for a double are refused with the byte where reading stopped. A shared table runner feeds
 * the same texts to one or more readers. The parsing functions also report syntax errors, whereas
 * refuse_hostile_json lets those pass.
 */
#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {
namespace {

// For example, nested(3) gives "[[[]]]", three levels deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
  std::string text;
  bool ok;
  // Not looked at when ok is true; those rows hold 0.
  std::size_t byte;  // where a refused text stops, from 1
};

// Each reader passes the texts marked ok and refuses the others with a
// parse_error that names where reading stopped.
void expect_reads(const std::vector<std::function<void(std::string_view)>>& readers, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Cut to 60 characters, since some texts run to 200000 brackets.
    SCOPED_TRACE(c.text.substr(0, 60));
    for (const auto& read : readers) {
      if (c.ok) {
        EXPECT_NO_THROW(read(c.text));
        continue;
      }
      try {
        read(c.text);
        // Reached only if a text that should be refused was read without an exception.
        ADD_FAILURE() << "accepted";
      } catch (const nlohmann::json::parse_error& e) {
        EXPECT_EQ(e.byte, c.byte) << e.what();
      }
    }
  }
}

TEST(ParseOutsideJson, RefusesWhatWouldOverflowALaterWalk) {
  // The object counts as a level, so only kMaxJsonDepth - 1 arrays fit inside it. With one more,
  // the bracket that goes too deep lies after the five characters {"a": and so at byte
  // kMaxJsonDepth + 5. The number 1e999999 is reported at its last digit, byte 23.
  expect_reads({[](std::string_view t) { parse_outside_json(t); },
                [](std::string_view t) { parse_outside_ordered_json(t); }},
               {
                   {nested(kMaxJsonDepth), true, 0},
                   {nested(kMaxJsonDepth + 1), false, kMaxJsonDepth + 1},
                   {"{\"a\":" + nested(kMaxJsonDepth - 1) + "}", true, 0},
                   {"{\"a\":" + nested(kMaxJsonDepth) + "}", false, kMaxJsonDepth + 5},
                   {"[\"" + std::string(1000, '[') + "\"]", true, 0},  // brackets inside a string are text
                   {R"({"assets_dir": 1e999999})", false, 23},
                   {"[-1e400]", false, 7},
                   {"[1e308, 123456789012345678901234567890]", true, 0},
                   {"{\"a\": }", false, 7},
               });
}

TEST(RefuseHostileJson, RefusesOnlyDepthAndNumbersOutOfRange) {
  // The space after the colon moves the stop to kMaxJsonDepth + 6 here. The 30-digit integer
  // passes because it still fits a double's range, and brackets after the broken "<html>" start
  // are not held against the text.
  expect_reads({[](std::string_view t) { refuse_hostile_json(t); }},
               {
                   {nested(100000), false, kMaxJsonDepth + 1},
                   {"{\"a\": " + nested(kMaxJsonDepth) + "}", false, kMaxJsonDepth + 6},
                   {nested(kMaxJsonDepth), true, 0},
                   {R"({"assets_dir": 1e999999})", false, 23},
                   {"-1e400", false, 6},
                   {"[1e308, 123456789012345678901234567890]", true, 0},
                   // Any other fault is the reader's to word.
                   {"{\"a\": }", true, 0},
                   {"<html>" + nested(100000), true, 0},
                   {"", true, 0},
               });
}

}  // namespace
}  // namespace base
