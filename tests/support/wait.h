#pragma once
// Waiting on a condition in a test, with a limit that stretches with how busy
// the machine is, so a loaded machine waits longer instead of failing.
#include <chrono>
#include <functional>
#include <thread>

#include "base/busy_machine.h"

namespace qtest {

// Polls `done` every 10 ms until it holds (true) or `limit`, stretched by the
// machine's load up to eight times, has passed (false).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + base::stretched(limit, base::busy_machine_stretch(8.0));
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qtest
