#pragma once
// The GPU work scheduler: runs planned cache misses grouped by the model they
// need, in residency groups of bounded size with a warm-up before and an
// unload after each group, and returns the results in plan order. It owns the
// grouping and the bookkeeping only; each task's work is its own callback.
//
// With groups of at most 2 and tasks a (M1), b (M2), c (M1), d (M1) the calls
// run: warm M1, a, c, unload M1; warm M1, d, unload M1; warm M2, b, unload M2,
// and the results come back as a, b, c, d.
#include <any>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace domain::rendering {

// One planned miss: the node it produces (results are keyed by it), the model
// identity it needs, and the work.
struct GpuTask {
  std::string node_id;
  std::string model_key;
  std::function<std::any()> run;
};

// One residency group handled: "completed" or "cancelled", and how many of its
// tasks ran while it was resident.
struct GpuReceipt {
  std::string model_key;
  std::vector<std::string> node_ids;
  std::string status;
  int peak_tasks = 0;

  bool operator==(const GpuReceipt&) const = default;
};

// No GPU memory at all: "GPU scheduler memory budget is exhausted".
class GpuMemoryError : public base::Error {
 public:
  GpuMemoryError() : base::Error("GPU scheduler memory budget is exhausted") {}
  const char* type_name() const noexcept override { return "MemoryError"; }
};

class GpuWorkScheduler {
 public:
  // Throws std::invalid_argument "max_group_size must be positive" below 1. A
  // memory budget below 1 makes every run fail before it starts.
  explicit GpuWorkScheduler(int max_group_size = 2, std::optional<int> memory_budget = std::nullopt);

  // Runs `tasks` on the caller's thread, one at a time. `cancel` is asked
  // before each group and each task; a true answer records a "cancelled"
  // receipt and returns, in plan order, the results of the tasks that ran. An
  // error of a task or callback passes through with no receipt for its group.
  // Two tasks with one node id both answer the later result.
  std::vector<std::any> run(const std::vector<GpuTask>& tasks, const std::function<bool()>& cancel = {},
                            const std::function<void(const std::string&)>& warm = {},
                            const std::function<void(const std::string&)>& unload = {});

  int max_group_size() const { return max_group_size_; }
  std::optional<int> memory_budget() const { return memory_budget_; }
  // Every group handled by every run of this scheduler, in order.
  const std::vector<GpuReceipt>& receipts() const { return receipts_; }

 private:
  int max_group_size_;
  std::optional<int> memory_budget_;
  std::vector<GpuReceipt> receipts_;
};

}  // namespace domain::rendering
