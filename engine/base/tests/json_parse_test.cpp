#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace base {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseOutsideJson, RefusesWhatWouldOverflowALaterWalk) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t byte;  // where a refused text stops, from 1
  } cases[] = {
      {nested(kMaxJsonDepth), true, 0},
      {nested(kMaxJsonDepth + 1), false, kMaxJsonDepth + 1},
      {"{\"a\":" + nested(kMaxJsonDepth - 1) + "}", true, 0},
      {"{\"a\":" + nested(kMaxJsonDepth) + "}", false, kMaxJsonDepth + 5},
      {"[\"" + std::string(1000, '[') + "\"]", true, 0},  // brackets inside a string are text
      {R"({"assets_dir": 1e999999})", false, 23},
      {"[-1e400]", false, 7},
      {"[1e308, 123456789012345678901234567890]", true, 0},
      {"{\"a\": }", false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    if (c.ok) {
      EXPECT_NO_THROW(parse_outside_json(c.text));
      EXPECT_NO_THROW(parse_outside_ordered_json(c.text));
      continue;
    }
    try {
      parse_outside_json(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_EQ(e.byte, c.byte) << e.what();
    }
  }
}

}  // namespace
}  // namespace base
