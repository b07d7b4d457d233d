#include "base/numbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace base {

double round_half_even(double value, int digits) {
  if (!std::isfinite(value)) return value;
  if (digits < 0) digits = 0;
  if (digits > 17) digits = 17;
  // glibc's printf converts the exact binary value and rounds half to even, so
  // the text is the correctly rounded decimal; reading it back gives the double.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return std::strtod(buf, nullptr);
}

double round3(double value) { return round_half_even(value + 1e-9, 3); }

}  // namespace base
