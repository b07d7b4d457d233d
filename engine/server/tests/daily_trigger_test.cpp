// The daily trigger of the batch queue on a test clock: the time of day in a
// fixed offset, the grace for late runs, coalesced missed runs, one instance
// at a time, re-arming; and the schedule texts and their arming at start-up.
#include "server/daily_trigger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/env_testing.h"
#include "base/record.h"
#include "server/db.h"
#include "server/queue_runtime.h"
#include "support/load_wait.h"
#include "temp_db.h"
#include "tessarine_shared/tests/test_support.h"

namespace {

using server::DailyTrigger;
namespace qr = server::queue_runtime;

// Runs during static initialisation, before a test in this file can open the database.
[[maybe_unused]] const bool daily_trigger_temp_db = server_tests::use_temp_db();

// 2026-12-15T00:00:00Z.
constexpr double DAY0 = 1797292800.0;
// Seconds east of UTC, 19800 in all. Subtracting it from a local time of day gives the UTC time.
constexpr int IST = 5 * 3600 + 30 * 60;

// Waits in real time, up to 3 seconds in steps of 10 ms, even though the trigger reads the test
// clock. Jobs run on threads of their own, so their effect can show up after poll has returned.
bool eventually(const std::function<bool()>& test) {
  return qtest::eventually(test, std::chrono::seconds(3), std::chrono::milliseconds(10));
}

class Trigger : public ::testing::Test {
 protected:
  // Atomic because the polling thread can read it while the test moves it. It is declared before
  // the clock that reads it, so it is built first and destroyed last.
  std::atomic<double> now{DAY0};
  base::env::testing::ScopedClock clock{[this] { return now.load(); }};
  std::atomic<int> runs{0};
  DailyTrigger trigger;  // never started: the tests poll by hand

  // The job name is always the same, so a second call replaces the first job instead of adding one
  // beside it.
  void arm(int hour, int minute, int offset = 0) {
    trigger.add_daily("batch_render", hour, minute, offset, [this] { ++runs; });
  }
  // Polls at `at` and gives the number of runs started so far.
  int poll_at(double at) {
    now = at;
    trigger.poll();
    const int expected = runs.load();
    // Gives a job that was wrongly started the time to count itself. Without the pause, a check
    // for "no further run" could pass before the job's thread had begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return std::max(expected, runs.load());
  }
};

TEST_F(Trigger, FiresAtTheTimeOfDayInTheOffsetItWasArmedWith) {
  now = DAY0 + 3 * 3600;  // 08:30 in +05:30
  arm(9, 0, IST);         // 09:00 IST is 03:30 UTC
  EXPECT_EQ(*trigger.next_run("batch_render"), DAY0 + 3 * 3600 + 30 * 60);
  // One second before the due time, nothing may start.
  EXPECT_EQ(poll_at(DAY0 + 3 * 3600 + 29 * 60 + 59), 0);
  poll_at(DAY0 + 3 * 3600 + 30 * 60);
  EXPECT_TRUE(eventually([&] { return runs == 1; }));
  EXPECT_EQ(*trigger.next_run("batch_render"), DAY0 + 86400 + 3 * 3600 + 30 * 60);
  EXPECT_EQ(poll_at(DAY0 + 3 * 3600 + 31 * 60), 1) << "one run per day";
}

TEST_F(Trigger, ALateRunStartsWithinTheGraceOnly) {
  struct Case {
    double late;
    int runs;
  };
  // The grace is 300 seconds, inclusive: a run 300 seconds late still starts and one 301 seconds
  // late is dropped. Started or dropped, the next run moves to the following day.
  for (const Case c : {Case{0, 1}, Case{299, 1}, Case{300, 1}, Case{301, 0}}) {
    runs = 0;
    // Must come before arm, since the first run is worked out from the current time. Left at the
    // previous case's time, the clock would put the first run on the next day.
    now = DAY0;
    arm(12, 0);
    poll_at(DAY0 + 12 * 3600 + c.late);
    EXPECT_TRUE(eventually([&] { return runs == c.runs; })) << c.late;
    EXPECT_EQ(*trigger.next_run("batch_render"), DAY0 + 86400 + 12 * 3600) << c.late;
  }
}

TEST_F(Trigger, MissedDaysCollapseIntoOneRun) {
  arm(6, 0);
  // The times passed are 06:00 on days 0, 1 and 2. The grace is measured from the latest, 120
  // seconds ago, so one run starts and the older two bring none of their own.
  poll_at(DAY0 + 2 * 86400 + 6 * 3600 + 120);  // three run times passed, the last 2 min ago
  EXPECT_TRUE(eventually([&] { return runs == 1; }));
  EXPECT_EQ(poll_at(DAY0 + 2 * 86400 + 6 * 3600 + 200), 1);
  EXPECT_EQ(*trigger.next_run("batch_render"), DAY0 + 3 * 86400 + 6 * 3600);
}

TEST_F(Trigger, ARunningJobIsNeverStartedTwice) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  // Blocks until released and so stays running across several polls. It captures locals by
  // reference, so it has to finish before the test returns.
  trigger.add_daily("batch_render", 1, 0, 0, [&] {
    ++started;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  now = DAY0 + 3600;
  trigger.poll();
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  now = DAY0 + 86400 + 3600;  // the next day's run while the first still runs
  trigger.poll();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started, 1);
  // Re-arming keeps counting the running instance.
  trigger.add_daily("batch_render", 1, 0, 0, [&] { ++started; });
  // The new callback counts into the same variable, so a start in spite of the old instance would
  // show up as 2.
  now = DAY0 + 2 * 86400 + 3600;
  trigger.poll();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started, 1);
  release = true;
  // Leaves the first job time to end and be counted out. Otherwise the next poll could still find
  // it running and skip the day.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  now = DAY0 + 3 * 86400 + 3600;
  trigger.poll();
  EXPECT_TRUE(eventually([&] { return started == 2; }));
}

TEST_F(Trigger, ReArmingReplacesTheJobAndRemovingDisarms) {
  arm(9, 0);
  arm(10, 0);
  // The 09:00 job was replaced by the 10:00 one, so its old time passes without a run.
  EXPECT_EQ(poll_at(DAY0 + 9 * 3600), 0);
  poll_at(DAY0 + 10 * 3600);
  EXPECT_TRUE(eventually([&] { return runs == 1; }));
  EXPECT_TRUE(trigger.remove("batch_render"));
  EXPECT_FALSE(trigger.remove("batch_render"));
  EXPECT_FALSE(trigger.next_run("batch_render"));
  EXPECT_EQ(poll_at(DAY0 + 86400 + 10 * 3600), 1);
}

TEST_F(Trigger, ThePollingThreadStartsDueJobsOnItsOwn) {
  arm(0, 1);
  trigger.start();
  // The clock moves after start, and poll is never called by hand, so the run at 00:01 can come
  // only from the polling thread.
  now = DAY0 + 60;
  EXPECT_TRUE(eventually([&] { return runs == 1; }));
  trigger.shutdown();
  EXPECT_FALSE(trigger.running());
}

TEST(ScheduleTimes, OnlyHourColonMinuteIsAccepted) {
  // Single digits and a leading space are accepted, but both parts must be present and in range,
  // up to 23 and 59. Every refusal gives the same message.
  const std::vector<std::pair<std::string, std::optional<std::pair<int, int>>>> cases = {
      {"7:5", std::pair{7, 5}},   {" 9:05", std::pair{9, 5}}, {"23:59", std::pair{23, 59}},
      {"00:00", std::pair{0, 0}}, {"12:60", std::nullopt},    {"12", std::nullopt},
      {"12:30:00", std::nullopt}, {"ab:cd", std::nullopt},    {"24:00", std::nullopt},
      {"-1:00", std::nullopt},    {":30", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    if (expected) {
      EXPECT_EQ(qr::parse_schedule_time(text), *expected) << text;
    } else {
      try {
        qr::parse_schedule_time(text);
        ADD_FAILURE() << "accepted " << text;
      } catch (const base::ValueError& e) {
        EXPECT_STREQ(e.what(), "at must be HH:MM format");
      }
    }
  }
}

// The local offset is read when the job is armed: a half-hour zone arms
// 09:00 at 03:30 UTC.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) saved_ = tz;
    // In a POSIX TZ string the sign is reversed: -5:30 means 5 hours 30 minutes east of UTC. tzset
    // makes the C library read the new value.
    setenv("TZ", "IST-5:30", 1);
    tzset();
  }
  void TearDown() override {
    // TZ belongs to the whole process, so it goes back to its former value, or is unset if there
    // was none, to keep later tests out of this zone.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
    queue.shutdown();
  }
  qr::QueueRuntime queue;
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, ScheduleBatchJobArmsInTheLocalOffset) {
  base::env::testing::ScopedClock clock([] { return DAY0; });
  auto& rt = queue;
  rt.schedule_batch_job(9, 0, [] {});
  // Scheduling a job also starts the scheduler: startup was never called on this runtime.
  EXPECT_TRUE(rt.scheduler().running());
  EXPECT_EQ(*rt.scheduler().next_run(qr::BATCH_JOB_ID), DAY0 + 3 * 3600 + 30 * 60);
}

TEST_F(LocalZone, StartupArmsAStoredTimeAndWarnsAboutOneThatDoesNotParse) {
  base::env::testing::ScopedClock clock([] { return DAY0; });
  for (const auto& [stored, armed] : std::vector<std::pair<std::string, bool>>{{"7:5", true}, {"25:00", false}}) {
    {
      auto db = server::get_db();
      db.exec_script("DELETE FROM render_jobs; DELETE FROM render_queue_settings;");
      db.execute("INSERT INTO render_queue_settings (id, scheduled_at) VALUES (1, ?)", {stored});
    }
    qr::QueueRuntime rt;  // a fresh engine's
    test_support::CapturedLog log;
    rt.startup([] {});
    // The stored text is reported as it stands, even "25:00", which arms nothing.
    EXPECT_EQ(rt.snapshot().scheduled_at, stored);
    EXPECT_EQ(rt.scheduler().next_run(qr::BATCH_JOB_ID).has_value(), armed) << stored;
    bool warned = false;
    for (const auto& line : log.of("quorvane.queue")) warned = warned || line.rfind("WARNING", 0) == 0;
    EXPECT_EQ(warned, !armed) << stored;
    // 07:05 local is 25500 seconds into the day, and taking off 19800 leaves 5700, which is 01:35
    // UTC.
    if (armed) EXPECT_EQ(*rt.scheduler().next_run(qr::BATCH_JOB_ID), DAY0 + 7 * 3600 + 5 * 60 - IST);
    rt.shutdown();
  }
  auto db = server::get_db();
  // The settings row would outlive this test in the shared database and reach the next runtime
  // that starts up on it.
  db.exec_script("DELETE FROM render_queue_settings;");
}

}  // namespace
