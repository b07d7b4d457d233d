#pragma once
// Test seam of the timeline store: runs between the narration-fit apply's
// first read and its write transaction, so a test can save in between.
#include <functional>

namespace server::timeline_store::testing {

// Called once per computing round of apply_narration_fit; empty to remove.
void set_after_fit_read_hook(std::function<void()> hook);

}  // namespace server::timeline_store::testing
