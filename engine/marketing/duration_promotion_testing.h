#pragma once
// Test seam of the duration promotion: a call between its measurements and
// its write, where a test saves an edit as the editor would meanwhile.
#include <functional>

namespace marketing::testing {

void set_promotion_before_write(std::function<void()> hook);

}  // namespace marketing::testing
