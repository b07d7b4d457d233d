/*
 * Checks the order in which GPU tasks run and what is left behind when a run is cancelled or
 * fails. Tasks are gathered by model and cut into groups of limited size; each group is warmed,
 * run, unloaded and noted in a receipt, while results return in the order of the plan. A recorder
 * lends the tasks and callbacks one shared log, so a single comparison proves the whole sequence.
 * Receipts stay in the scheduler after a run and are read from it there.
 */
#include "domain/rendering/gpu_scheduler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using domain::rendering::GpuMemoryError;
using domain::rendering::GpuReceipt;
using domain::rendering::GpuTask;
using domain::rendering::GpuWorkScheduler;

// Tasks whose work and the scheduler's callbacks write into one call log.
struct Recorder {
  std::vector<std::string> calls;

  // The returned work holds a pointer to this recorder, so the recorder must outlive the run. An
  // empty `result` means the default text, "result-" plus the id.
  GpuTask task(const std::string& id, const std::string& model, const std::string& result = "") {
    return {id, model, [this, id, result] {
              calls.push_back(id);
              return std::any(result.empty() ? "result-" + id : result);
            }};
  }
  std::function<void(const std::string&)> warm() {
    return [this](const std::string& key) { calls.push_back("warm " + key); };
  }
  std::function<void(const std::string&)> unload() {
    return [this](const std::string& key) { calls.push_back("unload " + key); };
  }
};

// The cast throws if a result holds anything but a std::string, which is why the recorder's tasks
// return exactly that type.
std::vector<std::string> texts(const std::vector<std::any>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(std::any_cast<std::string>(r));
  return out;
}

TEST(GpuWorkSchedulerTest, GroupsByModelAndAnswersInPlanOrder) {
  Recorder rec;
  GpuWorkScheduler scheduler(2);
  auto results = scheduler.run({rec.task("a", "M1"), rec.task("b", "M2"), rec.task("c", "M1"), rec.task("d", "M1")},
                               {}, rec.warm(), rec.unload());
  // M1 has three tasks and the limit is 2, giving groups {a, c} and {d}; both run before M2
  // because M1 comes first in the plan. The model is unloaded and warmed again even between two
  // groups of its own.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"warm M1", "a", "c", "unload M1", "warm M1", "d", "unload M1",
                                                 "warm M2", "b", "unload M2"}));
  EXPECT_EQ(texts(results), (std::vector<std::string>{"result-a", "result-b", "result-c", "result-d"}));
  // A receipt holds the model, the planned ids, the outcome and the number of tasks that ran.
  EXPECT_EQ(scheduler.receipts(), (std::vector<GpuReceipt>{{"M1", {"a", "c"}, "completed", 2},
                                                           {"M1", {"d"}, "completed", 1},
                                                           {"M2", {"b"}, "completed", 1}}));
}

TEST(GpuWorkSchedulerTest, FiveTasksOfOneModelWarmThreeTimes) {
  Recorder rec;
  // Built without arguments to test the default group size: five tasks split into 2, 2 and 1,
  // hence three warm-ups.
  GpuWorkScheduler scheduler;
  std::vector<GpuTask> tasks;
  for (auto id : {"t1", "t2", "t3", "t4", "t5"}) tasks.push_back(rec.task(id, "voice:face"));
  int warms = 0;
  scheduler.run(tasks, {}, [&](const std::string&) { ++warms; });
  EXPECT_EQ(warms, 3);
  std::vector<int> sizes;
  for (const auto& r : scheduler.receipts()) sizes.push_back(r.peak_tasks);
  EXPECT_EQ(sizes, (std::vector<int>{2, 2, 1}));
  // Also shows that an empty run leaves the receipts of the earlier run in place.
  EXPECT_TRUE(scheduler.run({}).empty());
  EXPECT_EQ(scheduler.receipts().size(), 3u);  // an empty run records nothing
}

TEST(GpuWorkSchedulerTest, CancelBeforeTheFirstGroupRunsNothing) {
  Recorder rec;
  GpuWorkScheduler scheduler(2);
  auto results = scheduler.run({rec.task("a", "M1"), rec.task("b", "M1")}, [] { return true; }, rec.warm(),
                               rec.unload());
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(rec.calls.empty());
  // The cancelled group keeps its planned ids but counts 0 tasks, and the model was never warmed.
  EXPECT_EQ(scheduler.receipts(), (std::vector<GpuReceipt>{{"M1", {"a", "b"}, "cancelled", 0}}));
}

TEST(GpuWorkSchedulerTest, CancelInsideTheSecondGroupKeepsWhatRan) {
  Recorder rec;
  GpuWorkScheduler scheduler(2);
  // Asked before each group and each task: group 1 (2), its tasks (2), group 2
  // (1), its first task (1), then true before the second task of group 2.
  int asks = 0;
  // The groups are {a, c} and {b, d}. The first five questions, for group 1, a, c, group 2 and b,
  // are answered false; the sixth, before d, is answered true.
  auto results = scheduler.run({rec.task("a", "M1"), rec.task("b", "M2"), rec.task("c", "M1"), rec.task("d", "M2")},
                               [&] { return ++asks > 5; }, rec.warm(), rec.unload());
  // The results keep plan order and simply lack d, so after a cancel a position in the list need
  // not match one in the plan.
  EXPECT_EQ(texts(results), (std::vector<std::string>{"result-a", "result-b", "result-c"}));
  // The log ends at b: a group cancelled midway is not followed by an unload of its model.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"warm M1", "a", "c", "unload M1", "warm M2", "b"}));
  EXPECT_EQ(scheduler.receipts().back(), (GpuReceipt{"M2", {"b", "d"}, "cancelled", 1}));
}

TEST(GpuWorkSchedulerTest, MemoryBudgetAndGroupSizeLimits) {
  Recorder rec;
  // A memory budget of 0 is refused before the model is warmed, and leaves no receipt.
  GpuWorkScheduler empty_budget(2, 0);
  EXPECT_THROW(empty_budget.run({rec.task("a", "M1")}, {}, rec.warm()), GpuMemoryError);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(empty_budget.receipts().empty());
  // A budget of 1 is enough for one task. No callbacks are passed, so this also covers a run
  // without warm or unload.
  GpuWorkScheduler one(2, 1);
  EXPECT_EQ(one.run({rec.task("a", "M1")}).size(), 1u);
  try {
    GpuWorkScheduler bad(0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "max_group_size must be positive");
  }
}

TEST(GpuWorkSchedulerTest, RepeatedNodeIdAnswersTheLaterResultTwice) {
  Recorder rec;
  GpuWorkScheduler scheduler(4);
  // Results are looked up by id when the answer is put together, so the second s1 replaces the
  // first and fills both places. The answer still has one entry per planned task.
  auto results = scheduler.run({rec.task("s1", "M1", "first"), rec.task("s2", "M1"), rec.task("s1", "M1", "second")});
  EXPECT_EQ(texts(results), (std::vector<std::string>{"second", "result-s2", "second"}));
}

TEST(GpuWorkSchedulerTest, TaskErrorPassesThroughWithoutReceiptOrUnload) {
  Recorder rec;
  GpuWorkScheduler scheduler(2);
  std::vector<GpuTask> tasks{rec.task("a", "M1"), {"b", "M2", []() -> std::any { throw std::runtime_error("boom"); }}};
  EXPECT_THROW(scheduler.run(tasks, {}, rec.warm(), rec.unload()), std::runtime_error);
  // M1 was finished and unloaded before the error. M2 had been warmed, but the exception leaves
  // the run before its unload and its receipt, so a caller who catches it finds one receipt.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"warm M1", "a", "unload M1", "warm M2"}));
  EXPECT_EQ(scheduler.receipts().size(), 1u);
}

}  // namespace
