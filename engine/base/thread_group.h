#pragma once
// Threads with an owner. Background work of the engine runs on threads of a
// ThreadGroup, which joins them when asked and when destroyed, so a stop
// leaves no thread behind and no thread outlives the state it touches.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace base {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // join_all().
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `work` on a new thread of the group; an exception it throws ends
  // only its thread. Threads of the group that have ended are joined here,
  // so a long-lived group holds only the ones still running.
  void spawn(std::function<void()> work);

  // Waits for every thread of the group, also those a joined thread started
  // meanwhile. From a thread of the group, every other one is joined and
  // the caller's own is left for a later join.
  void join_all();

  // How many threads of the group have not been joined yet.
  size_t size() const;

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  mutable std::mutex mutex_;
  std::list<Member> members_;
};

}  // namespace base
