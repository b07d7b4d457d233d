#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

struct Case {
  double value;
  int digits;
  double expected;
};

TEST(Numbers, RoundHalfEvenOnTheExactDouble) {
  const Case cases[] = {
      {1.125, 2, 1.12},    // exact tie, even digit
      {1.135, 2, 1.14},    // stored just above the half
      {2.675, 2, 2.67},    // stored just below the half
      {0.5, 0, 0.0},  {1.5, 0, 2.0}, {2.5, 0, 2.0},
      {-1.125, 2, -1.12}, {12.3456, 3, 12.346}, {7.0, 3, 7.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(base::round_half_even(c.value, c.digits), c.expected) << c.value << " to " << c.digits;
  EXPECT_TRUE(std::signbit(base::round_half_even(-0.0001, 3)));  // -0.0, as the family's tools write it
}

TEST(Numbers, Round3AddsOneNanosecondFirst) {
  EXPECT_DOUBLE_EQ(base::round3(1.0005), 1.001);  // 1.0005 is stored just below the half
  EXPECT_DOUBLE_EQ(base::round_half_even(1.0005, 3), 1.0);
  EXPECT_DOUBLE_EQ(base::round3(0.0004), 0.0);
  EXPECT_DOUBLE_EQ(base::round3(3.14159), 3.142);
}

// The fast path must agree bit for bit with printf's correctly rounded text.
TEST(Numbers, RoundingAgreesWithPrintfEverywhere) {
  auto reference = [](double value, int digits) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    return std::strtod(buf, nullptr);
  };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  std::uniform_int_distribution<int> thousandths(-2000000, 2000000);
  for (int i = 0; i < 40000; ++i) {
    int digits = i % 6;
    // Values near decimal halves are where a wrong method shows.
    double half = (thousandths(rng) + 0.5) / std::pow(10.0, digits);
    double values[] = {wide(rng), half, std::nextafter(half, 0.0), std::nextafter(half, 1e9), 9.1e11 + half};
    for (double v : values) {
      double expected = reference(v, digits);
      double got = base::round_half_even(v, digits);
      ASSERT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << v << " to " << digits;
    }
  }
}

}  // namespace
