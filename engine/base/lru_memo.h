#pragma once
// A bounded memo shared by threads: at most `capacity` entries, the least
// recently used one dropped first. Values are computed outside the lock, so
// two threads missing the same key may both compute it; the later store wins.
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class Key, class Value>
class LruMemo {
 public:
  explicit LruMemo(std::size_t capacity) : capacity_(capacity) {}

  // The remembered value, now the most recently used; nullopt when absent.
  std::optional<Value> get(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Remembers `value` for `key`, dropping the least recently used entry when full.
  void put(const Key& key, Value value) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  // The remembered value, else `compute()` remembered and returned.
  template <class Compute>
  Value get_or_compute(const Key& key, Compute&& compute) {
    if (auto hit = get(key)) return std::move(*hit);
    Value value = compute();
    put(key, value);
    return value;
  }

  void clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    order_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  using Entry = std::pair<Key, Value>;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::map<Key, typename std::list<Entry>::iterator> index_;
};

}  // namespace base
