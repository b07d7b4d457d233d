// Owned threads: a ThreadGroup and a SerialWorker leave no thread running
// once joined or stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/serial_worker.h"
#include "base/thread_group.h"

namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, JoinAllWaitsForEveryThreadAlsoOnesStartedMeanwhile) {
  std::atomic<int> done{0};
  base::ThreadGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 3; ++i) {
    group.spawn([&, released] {
      released.wait();
      // Started while join_all is already waiting for this thread.
      group.spawn([&] {
        std::this_thread::sleep_for(20ms);
        ++done;
      });
      ++done;
    });
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  group.join_all();
  releaser.join();
  EXPECT_EQ(done, 6);
  EXPECT_EQ(group.size(), 0u);

  // A thread that threw ends alone; ended threads are joined by the next spawn.
  group.spawn([] { throw std::runtime_error("boom"); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    std::this_thread::sleep_for(5ms);
    group.spawn([] {});
  } while (group.size() > 1 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(group.size(), 1u);
}

TEST(SerialWorker, RunsInOrderReportsFailuresAndStopDropsWhatHasNotStarted) {
  std::vector<std::string> errors;
  std::vector<int> ran;
  base::SerialWorker worker([&](const std::exception* e) { errors.push_back(e ? e->what() : "?"); });
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> first_running;
  worker.submit([&, released] {
    first_running.set_value();
    released.wait();
    ran.push_back(1);
  });
  worker.submit([] { throw std::runtime_error("take failed"); });
  worker.submit([&] { ran.push_back(2); });
  first_running.get_future().wait();
  EXPECT_FALSE(worker.wait_idle(10ms));
  release.set_value();
  ASSERT_TRUE(worker.wait_idle(5s));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(errors, (std::vector<std::string>{"take failed"}));

  // stop() waits for the running job and drops the queued one.
  std::promise<void> again_running;
  std::atomic<bool> slow_done{false};
  worker.submit([&] {
    again_running.set_value();
    std::this_thread::sleep_for(50ms);
    slow_done = true;
  });
  worker.submit([&] { ran.push_back(3); });
  again_running.get_future().wait();
  worker.stop();
  EXPECT_TRUE(slow_done);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // A later job starts the worker again.
  worker.submit([&] { ran.push_back(4); });
  ASSERT_TRUE(worker.wait_idle(5s));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
}

}  // namespace
