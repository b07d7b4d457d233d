/*
 * Works through planned GPU tasks model by model, so that a model is warmed once per slice of
 * tasks and not at every switch in the plan. The plan is first turned into lists of positions per
 * model key, and each list is cut into slices that are warmed, run and unloaded in turn. Results
 * are held by node id, which lets the plan order be rebuilt at the end or at a cancel.
 */
#include "domain/rendering/gpu_scheduler.h"

#include <map>
#include <stdexcept>

namespace domain::rendering {

namespace {

// Plan positions grouped by model key: groups in the order their key first
// appears, positions within a group in plan order.
std::vector<std::pair<std::string, std::vector<size_t>>> group_by_model(const std::vector<GpuTask>& tasks) {
  std::vector<std::pair<std::string, std::vector<size_t>>> groups;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto [it, fresh] = index.try_emplace(tasks[i].model_key, groups.size());
    if (fresh) groups.push_back({tasks[i].model_key, {}});
    groups[it->second].second.push_back(i);
  }
  return groups;
}

}  // namespace

GpuWorkScheduler::GpuWorkScheduler(int max_group_size, std::optional<int> memory_budget)
    : max_group_size_(max_group_size), memory_budget_(memory_budget) {
  if (max_group_size_ < 1) throw std::invalid_argument("max_group_size must be positive");
}

std::vector<std::any> GpuWorkScheduler::run(const std::vector<GpuTask>& tasks, const std::function<bool()>& cancel,
                                            const std::function<void(const std::string&)>& warm,
                                            const std::function<void(const std::string&)>& unload) {
  if (memory_budget_ && *memory_budget_ < 1) throw GpuMemoryError();
  std::map<std::string, std::any> results;
  auto in_plan_order = [&] {
    std::vector<std::any> out;
    // Tasks that never ran are skipped, so after a cancel the list can be shorter than the plan
    // and its indexes need not match it.
    for (const auto& task : tasks)
      if (auto it = results.find(task.node_id); it != results.end()) out.push_back(it->second);
    return out;
  };
  for (const auto& [key, positions] : group_by_model(tasks)) {
    // Five positions with a limit of 2 give the slices 0 to 2, 2 to 4 and 4 to 5. The
    // constructor's minimum of 1 is what makes this loop advance.
    for (size_t start = 0; start < positions.size(); start += max_group_size_) {
      const size_t end = std::min(positions.size(), start + static_cast<size_t>(max_group_size_));
      GpuReceipt receipt{key, {}, "completed", 0};
      for (size_t i = start; i < end; ++i) receipt.node_ids.push_back(tasks[positions[i]].node_id);
      if (cancel && cancel()) {
        receipt.status = "cancelled";
        receipts_.push_back(std::move(receipt));
        return in_plan_order();
      }
      if (warm) warm(key);
      for (size_t i = start; i < end; ++i) {
        if (cancel && cancel()) {
          receipt.status = "cancelled";
          // The task at `i` has not run yet, so a cancel before the third task of a slice records
          // 2.
          receipt.peak_tasks = static_cast<int>(i - start);
          receipts_.push_back(std::move(receipt));
          return in_plan_order();
        }
        const auto& task = tasks[positions[i]];
        results[task.node_id] = task.run();
      }
      if (unload) unload(key);
      receipt.peak_tasks = static_cast<int>(end - start);
      receipts_.push_back(std::move(receipt));
    }
  }
  return in_plan_order();
}

}  // namespace domain::rendering
