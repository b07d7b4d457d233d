#pragma once
// Test-only hooks of the environment seam; product code never includes this.
#include <functional>
#include <string>

namespace base::env::testing {

// For the life of the object, base::env::now() is `epoch_seconds()` (seconds
// since 1970) instead of the system clock. One at a time.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<double()> epoch_seconds);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// Removes `name` from the in-process overlay, so reads see the process
// environment again. Setting the overlay to "" does not do this: an empty
// overlay value hides whatever the process environment holds.
void drop_overlay(const std::string& name);

}  // namespace base::env::testing
