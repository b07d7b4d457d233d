#pragma once
// A runtime object with one owner at a time. While a Held<T> lives, its
// object is the one every caller of T's module reaches; with none alive the
// module falls back to an object of the process's own. The engine's services
// hold the engine's runtimes this way, so those live exactly as long as the
// services and a test can hold fresh ones; a render child or the command
// line, which has no services, works on the process's own.
#include <atomic>
#include <memory>
#include <utility>

namespace base {

template <class T>
class Held {
 public:
  explicit Held(std::shared_ptr<T> object) : object_(std::move(object)), previous_(slot().exchange(object_.get())) {}
  // Puts back the object held before. Helds of one type end in the reverse
  // order of their start, and only once nothing runs on the object any more:
  // a caller after this gets the one held before.
  ~Held() { slot().store(previous_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  T& get() const { return *object_; }

  // The object of the latest Held<T> alive, else nullptr.
  static T* installed() { return slot().load(); }

  // installed(), else what `own` gives (the process's own object).
  template <class Own>
  static T& current(Own&& own) {
    if (T* held = installed()) return *held;
    return own();
  }

 private:
  static std::atomic<T*>& slot() {
    static std::atomic<T*> object{nullptr};
    return object;
  }

  std::shared_ptr<T> object_;
  T* previous_;
};

}  // namespace base
