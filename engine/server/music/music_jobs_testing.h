#pragma once
// Test-only hook of the music worker; product code never includes this.
#include <chrono>

namespace server::music::music_jobs::testing {

// Waits until the worker has no queued or running job; false on time-out.
bool wait_idle(std::chrono::milliseconds timeout);

}  // namespace server::music::music_jobs::testing
