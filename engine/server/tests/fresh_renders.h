#pragma once
// A render runtime of its own for one test, as a fresh engine process finds
// it (empty registries, the wait list read back from its table); at the end
// its renders are stopped and its drains joined, so nothing of it reaches
// the next test.
#include <memory>

#include "server/queue_runtime.h"
#include "server/render_runtime.h"

namespace render_test {

class FreshRenders {
 public:
  // On a batch queue of its own, or on `queue`.
  FreshRenders() : own_queue_(std::make_unique<server::queue_runtime::QueueRuntime>()), queue_(*own_queue_) {
    restart();
  }
  explicit FreshRenders(server::queue_runtime::QueueRuntime& queue) : queue_(queue) { restart(); }
  ~FreshRenders() { end(); }
  FreshRenders(const FreshRenders&) = delete;
  FreshRenders& operator=(const FreshRenders&) = delete;

  server::render_runtime::Runtime& operator*() { return *runtime_; }
  server::render_runtime::Runtime* operator->() { return runtime_.get(); }
  server::queue_runtime::QueueRuntime& queue() { return queue_; }

  // The next engine process: this one's renders end as at the engine's
  // stop, and a new runtime reads the tables.
  void restart() {
    end();
    runtime_ = std::make_unique<server::render_runtime::Runtime>(queue_);
  }

 private:
  void end() {
    if (!runtime_) return;
    runtime_->stop_renders();
    runtime_.reset();
  }

  std::unique_ptr<server::queue_runtime::QueueRuntime> own_queue_;
  server::queue_runtime::QueueRuntime& queue_;
  std::unique_ptr<server::render_runtime::Runtime> runtime_;
};

}  // namespace render_test
