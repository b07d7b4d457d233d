#pragma once
// Test seam of the audio snapshot: a call between its read of the project and
// its write of the measured lengths, where a test saves an edit as the
// editor would meanwhile.
#include <functional>

namespace jobs::render_snapshots::testing {

void set_audio_snapshot_before_write(std::function<void()> hook);

}  // namespace jobs::render_snapshots::testing
