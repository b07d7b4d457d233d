#pragma once
// Test-only hook of the peer transport; product code never includes this.
namespace server::connections::peer_transport::testing {

// For the life of the object, no time limit of a peer request (stall or
// whole-request deadline) is longer than `seconds`, so a stalled or
// trickled answer fails quickly. One at a time.
class ScopedTimeLimit {
 public:
  explicit ScopedTimeLimit(double seconds);
  ~ScopedTimeLimit();
  ScopedTimeLimit(const ScopedTimeLimit&) = delete;
  ScopedTimeLimit& operator=(const ScopedTimeLimit&) = delete;
};

}  // namespace server::connections::peer_transport::testing
