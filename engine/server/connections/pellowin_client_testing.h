#pragma once
// Test-only hooks of the avatar-engine client; product code never includes this.
#include <functional>

#include "server/connections/peer_transport_testing.h"

namespace server::connections::pellowin_client::testing {

// For the life of the object, polls and waits read `monotonic_seconds` and
// sleep through `sleep_seconds` instead of the steady clock. One at a time.
class ScopedClock {
 public:
  ScopedClock(std::function<double()> monotonic_seconds, std::function<void(double)> sleep_seconds);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// For the life of the object, no time limit of a request (stall or
// deadline) is longer than `seconds`. One at a time.
using ScopedTimeLimit = peer_transport::testing::ScopedTimeLimit;

}  // namespace server::connections::pellowin_client::testing
