#pragma once
// The batch queue's process-wide runtime and the render runtime emptied
// between tests, so no entry, flag or log line leaks into the next one.
#include "server/queue_runtime.h"
#include "server/render_runtime_testing.h"

namespace queue_test {

inline void reset_queue_runtime() {
  server::render_runtime::reset_runtime_for_testing();
  auto& rt = server::queue_runtime::runtime();
  auto held = rt.lock();
  rt.queue.clear();
  rt.results.clear();
  rt.log_lines.clear();
  rt.running = false;
  rt.stop_requested = false;
  rt.current_id.reset();
  rt.scheduled_at.reset();
  rt.save();
}

}  // namespace queue_test
