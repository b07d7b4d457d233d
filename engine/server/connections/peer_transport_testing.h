#pragma once
// Test-only hook of the peer transport; product code never includes this.
namespace server::connections::peer_transport::testing {

// For the life of the object, no stall limit of a peer request is longer
// than `seconds`, so a stalled answer fails quickly. One at a time.
class ScopedStallLimit {
 public:
  explicit ScopedStallLimit(long seconds);
  ~ScopedStallLimit();
  ScopedStallLimit(const ScopedStallLimit&) = delete;
  ScopedStallLimit& operator=(const ScopedStallLimit&) = delete;
};

}  // namespace server::connections::peer_transport::testing
