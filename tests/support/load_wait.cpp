#include "support/load_wait.h"

#include <thread>

#include "base/busy_machine.h"

namespace qtest {

std::chrono::milliseconds load_stretched(std::chrono::milliseconds limit) {
  return base::stretched(limit, base::busy_machine_stretch(kMostLoadStretch));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds period) {
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    if (condition()) return true;
    // The load is read again each round: a wait that began on a quiet
    // machine gets the longer limit once the machine grows busy.
    if (std::chrono::steady_clock::now() - began >= load_stretched(limit)) return condition();
    std::this_thread::sleep_for(period);
  }
}

}  // namespace qtest
