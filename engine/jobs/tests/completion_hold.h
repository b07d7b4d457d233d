#pragma once
// Holds every render completion at its start, once its row says it is
// finalizing, until the test releases it: what a test does meanwhile happens
// inside the completion, never before or after it by luck of timing.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "jobs/render_completion_testing.h"

namespace jobs::render_completion::testing {

class CompletionHold {
 public:
  CompletionHold() {
    set_before_finishing([state = state_] {
      std::unique_lock lock(state->mutex);
      state->entered = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    });
  }
  ~CompletionHold() {
    release();
    set_before_finishing(nullptr);
  }
  CompletionHold(const CompletionHold&) = delete;
  CompletionHold& operator=(const CompletionHold&) = delete;

  // Whether a completion reached the hold within `limit`.
  bool entered(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->entered; });
  }
  // Lets every held completion, and every later one, run on.
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace jobs::render_completion::testing
