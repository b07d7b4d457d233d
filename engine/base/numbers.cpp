#include "base/numbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

namespace base {

namespace {

// With a 64-bit long double significand, value * 10^digits is exact for up to
// 4 digits (10^4 = 5^4 * 2^4 adds 10 bits to the double's 53), so rounding it
// to an integer in the default mode (half to even) decides on the exact value,
// as printf does, and the division gives the double nearest to that decimal.
// The timeline rounds thousands of positions per save; this spares printf.
std::optional<double> round_exactly_scaled(double value, int digits) {
  if constexpr (std::numeric_limits<long double>::digits < 64) return std::nullopt;
  static constexpr long double kScale[] = {1.0L, 10.0L, 100.0L, 1000.0L, 10000.0L};
  if (digits > 4) return std::nullopt;
  long double scaled = static_cast<long double>(value) * kScale[digits];
  if (!(std::fabs(scaled) < 9.0e15L)) return std::nullopt;  // the integer must fit a double
  double integer = static_cast<double>(std::rint(scaled));
  return integer / static_cast<double>(kScale[digits]);
}

}  // namespace

double round_half_even(double value, int digits) {
  if (!std::isfinite(value)) return value;
  if (digits < 0) digits = 0;
  if (digits > 17) digits = 17;
  if (auto fast = round_exactly_scaled(value, digits)) return *fast;
  // glibc's printf converts the exact binary value and rounds half to even, so
  // the text is the correctly rounded decimal; reading it back gives the double.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return std::strtod(buf, nullptr);
}

double round3(double value) { return round_half_even(value + 1e-9, 3); }

}  // namespace base
