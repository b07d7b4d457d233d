#pragma once
// Test seam of the music library's routes: a call in a version restore once
// its files are made and before its row is written, where a test acts in
// that span (a forced delete of the track).
#include <functional>

namespace api::music_testing {

// An empty hook removes it.
void set_before_restore_write(std::function<void()> hook);

}  // namespace api::music_testing
