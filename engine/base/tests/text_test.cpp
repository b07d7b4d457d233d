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
