#pragma once
// The in-memory progress of background runs, one record per project. The
// worker writes, any thread reads; readers get copies taken under the lock,
// never a record that is half written.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace jobs::campaign {

class ProgressRegistry {
 public:
  // Replaces the project's record (a new run starts).
  void start(const std::string& project_id, nlohmann::json record) {
    std::lock_guard lock(mutex_);
    records_[project_id] = std::move(record);
  }
  // Changes the project's record in place; nothing when it has none.
  void update(const std::string& project_id, const std::function<void(nlohmann::json&)>& change) {
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(project_id); it != records_.end()) change(it->second);
  }
  // A copy of the project's record, or nullopt.
  std::optional<nlohmann::json> get(const std::string& project_id) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(project_id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> records_;
};

}  // namespace jobs::campaign
