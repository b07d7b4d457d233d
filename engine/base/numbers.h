#pragma once
// The engine's only rounding rules.

namespace base {

// Nearest value with `digits` decimals (0..17), judged on the exact value of
// the double, an exact tie going to the even digit: 1.125 -> 1.12, 2.675 -> 2.67.
double round_half_even(double value, int digits);

// Timeline positions: add 1e-9, then round_half_even to 3 decimals, so a
// decimal half stored just below it rounds up (1.0005 -> 1.001).
double round3(double value);

}  // namespace base
