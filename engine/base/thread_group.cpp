#include "base/thread_group.h"

#include <vector>

namespace base {

ThreadGroup::~ThreadGroup() { join_all(); }

void ThreadGroup::spawn(std::function<void()> work) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::list<Member> finished;
  std::lock_guard lock(mutex_);
  for (auto it = members_.begin(); it != members_.end();) {
    auto next = std::next(it);
    if (*it->ended) finished.splice(finished.end(), members_, it);
    it = next;
  }
  members_.push_back({std::thread([work = std::move(work), ended] {
                        try {
                          work();
                        } catch (...) {
                          // The owner of the work reports its failures; the
                          // thread only has to end.
                        }
                        *ended = true;
                      }),
                      ended});
  // Their work is done: each join only waits for the thread's last steps.
  for (auto& member : finished) member.thread.join();
}

void ThreadGroup::join_all() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<Member> taken;
    {
      std::lock_guard lock(mutex_);
      std::list<Member> own;
      for (auto it = members_.begin(); it != members_.end();) {
        auto next = std::next(it);
        auto& into = it->thread.get_id() == self ? own : taken;
        into.splice(into.end(), members_, it);
        it = next;
      }
      members_.splice(members_.end(), own);
    }
    if (taken.empty()) return;
    for (auto& member : taken) member.thread.join();
  }
}

size_t ThreadGroup::size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

}  // namespace base
