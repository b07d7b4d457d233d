#include "api/engine_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "jobs/campaign/background_pool.h"
#include "base/busy_machine.h"
#include "server/music/music_jobs.h"
#include "server/queue_runtime.h"
#include "server/db.h"
#include "server/render_runtime.h"
#include "tessarine_shared/tests/test_support.h"

namespace api {
namespace {

// Steps that record their calls in order and answer as told.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::string> stale_projects, stale_compositions, stale_states, peers;
  bool policy_fetched = true;
  std::string throw_in;  // name of the step that fails

  void step(const std::string& name) {
    calls.push_back(name);
    if (name == throw_in) throw std::runtime_error(name + " failed");
  }
  LifecycleSteps steps() {
    LifecycleSteps s;
    s.init_db = [this] { step("init_db"); };
    s.reconcile_stale_render_status = [this] { return step("render_status"), stale_projects; };
    s.reconcile_stale_composition_render_state = [this] { return step("composition_state"), stale_compositions; };
    s.reconcile_stale_project_render_state = [this] { return step("render_state"), stale_states; };
    s.refresh_text_policy_cache = [this] { return step("text_policy"), policy_fetched; };
    s.startup_services = [this] { step("startup_services"); };
    s.shutdown_services = [this] { step("shutdown_services"); };
    s.discover_connections = [this] { return step("discover"), peers; };
    return s;
  }
};

TEST(AppLifecycle, StartupRunsEveryStepInOrderAndShutdownStopsServices) {
  test_support::CapturedLog log;
  Recorder rec;
  {
    EngineServices services(rec.steps());
    auto lifespan = services.lifespan();
    lifespan.startup();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"init_db", "render_status", "composition_state", "render_state",
                                                   "text_policy", "startup_services", "discover"}));
    EXPECT_TRUE(log.of("server.app_lifecycle").empty());
    lifespan.shutdown();
    EXPECT_EQ(rec.calls.back(), "shutdown_services");
  }
  // The stop ran once: neither a second call nor the destructor stops again.
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "shutdown_services"), 1);
}

// Services that were started stop when they go, also without the
// application's shutdown hook (a start that threw after the services began).
TEST(AppLifecycle, DestroyingStartedServicesStopsThemAndUnstartedOnesDoNothing) {
  Recorder rec;
  { EngineServices services(rec.steps()); }
  EXPECT_TRUE(rec.calls.empty());
  {
    EngineServices services(rec.steps());
    services.start();
  }
  EXPECT_EQ(rec.calls.back(), "shutdown_services");
}

TEST(AppLifecycle, ResetsAndDiscoveryAreLoggedWithTheirIds) {
  test_support::CapturedLog log;
  Recorder rec;
  rec.stale_projects = {"p1", "p2"};
  rec.stale_compositions = {"c1"};
  rec.stale_states = {"p3"};
  rec.peers = {"pellowin", "dravimo"};
  rec.policy_fetched = false;
  EngineServices(rec.steps()).start();
  EXPECT_EQ(log.of("server.app_lifecycle"),
            (std::vector<std::string>{
                "WARNING Reset 2 project(s) stuck at render_status='rendering' from a prior process (server "
                "restart/crash): p1, p2",
                "WARNING Reset 1 HyperFrames composition(s) stuck at status='rendering' from a prior process (server "
                "restart/crash): c1",
                "WARNING Reset 1 project(s) stuck at render_state.status='rendering' from a prior process (zombie pid "
                "or server restart/crash): p3",
                "INFO TTS text policy cache not refreshed at startup (avatar engine unreachable) -- enforcement is "
                "advisory-only until a restart finds it reachable.",
                "INFO Connection discovery found 2 peer(s): pellowin, dravimo",
            }));
}

TEST(AppLifecycle, OnlySchemaReconciliationsAndServicesAbortTheStart) {
  struct Case {
    const char* failing;
    bool aborts;
  } cases[] = {
      {"init_db", true},          {"render_status", true}, {"composition_state", true}, {"render_state", true},
      {"startup_services", true}, {"text_policy", false},  {"discover", false},
  };
  for (const auto& c : cases) {
    test_support::CapturedLog log;
    Recorder rec;
    rec.throw_in = c.failing;
    EngineServices services(rec.steps());
    auto lifespan = services.lifespan();
    if (c.aborts) {
      EXPECT_THROW(lifespan.startup(), std::runtime_error) << c.failing;
      EXPECT_EQ(rec.calls.back(), c.failing);
    } else {
      EXPECT_NO_THROW(lifespan.startup()) << c.failing;
      EXPECT_EQ(rec.calls.back(), "discover");
    }
  }
  test_support::CapturedLog log;
  Recorder rec;
  rec.throw_in = "text_policy";
  EngineServices(rec.steps()).start();
  auto lines = log.of("server.app_lifecycle");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARNING TTS text policy cache refresh failed at startup\nruntime_error: text_policy failed");
}

TEST(AppLifecycle, AFailedStartNeverServes) {
  Recorder rec;
  rec.throw_in = "init_db";
  EngineServices services(rec.steps());
  tessarine_shared::HttpApp app("t", "1", services.lifespan());
  EXPECT_THROW(app.serve("127.0.0.1", 0), std::runtime_error);
  EXPECT_EQ(app.port(), 0);
}

// Services end only once the work still running on their workers has
// ended, so nothing runs on an object that is gone.
TEST(EngineServicesRuntimes, ServicesWaitForTheirWorkersWhenTheyEnd) {
  std::atomic<bool> campaign_job_ended{false}, music_job_ended{false};
  {
    EngineServices services(LifecycleSteps{});
    services.start();
    std::atomic<int> started{0};
    auto job = [&](std::atomic<bool>& ended) {
      return [&] {
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ended = true;
      };
    };
    jobs::campaign::submit_background_job(services.campaign_pool(), job(campaign_job_ended));
    services.music_jobs().submit(job(music_job_ended));
    // A job not yet begun when its worker stops is dropped by design.
    while (started < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(campaign_job_ended);
  EXPECT_TRUE(music_job_ended);
}

// Two engines' services in one process: each has its own renders, wait
// list, batch queue and batch threads, and what one holds the other never
// sees.
TEST(EngineServicesRuntimes, TwoServicesSideBySideKeepTheirRenderAndQueueStateApart) {
  server::get_db().execute("DELETE FROM render_state");
  EngineServices first(LifecycleSteps{});
  EngineServices second(LifecycleSteps{});
  EXPECT_NE(&first.renders(), &second.renders());
  EXPECT_NE(&first.queue(), &second.queue());
  EXPECT_NE(&first.batches(), &second.batches());

  auto status = std::make_shared<server::models::RenderStatus>();
  status->project_id = "side-by-side";
  status->status = "rendering";
  first.renders().put_status("side-by-side", status);
  first.renders().enqueue("waiting-in-first");
  EXPECT_EQ(first.renders().get_status("side-by-side"), status);
  EXPECT_TRUE(first.renders().is_render_active());
  EXPECT_EQ(first.renders().queue_position("waiting-in-first"), 1);
  EXPECT_FALSE(second.renders().has_status("side-by-side"));
  EXPECT_FALSE(second.renders().is_render_active());
  EXPECT_EQ(second.renders().queue_position("waiting-in-first"), 0);
  first.renders().dequeue("waiting-in-first");
  status->status = "idle";

  // A batch running in the second engine holds only its own renders back.
  ASSERT_EQ(second.queue().claim_run([] { return false; }, false).outcome, server::queue_runtime::Claim::claimed);
  EXPECT_TRUE(second.renders().is_render_active());
  EXPECT_FALSE(first.renders().is_render_active());
  second.queue().end_run();
}

// Two engines in one process each work on their own runtimes, which are
// handed to what uses them: one engine's busy campaign worker never holds
// back the other's, and either may end first.
TEST(EngineServicesRuntimes, TwoEnginesInOneProcessKeepTheirOwnRuntimes) {
  const auto limit = base::stretched(std::chrono::seconds(30), base::busy_machine_stretch(8));
  auto first = std::make_unique<EngineServices>(LifecycleSteps{});
  auto second = std::make_unique<EngineServices>(LifecycleSteps{});
  EXPECT_NE(&first->composition_renders(), &second->composition_renders());
  EXPECT_NE(&first->campaign_pool(), &second->campaign_pool());

  std::promise<void> release;
  std::promise<void> first_blocked;
  jobs::campaign::submit_background_job(first->campaign_pool(), [&, gate = release.get_future().share()] {
    first_blocked.set_value();
    gate.wait();
  });
  ASSERT_EQ(first_blocked.get_future().wait_for(limit), std::future_status::ready);
  auto ran = std::make_shared<std::promise<void>>();
  jobs::campaign::submit_background_job(second->campaign_pool(), [ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(limit), std::future_status::ready);
  release.set_value();

  // The first ends before the second, which goes on working.
  first.reset();
  auto after = std::make_shared<std::promise<void>>();
  jobs::campaign::submit_background_job(second->campaign_pool(), [after] { after->set_value(); });
  EXPECT_EQ(after->get_future().wait_for(limit), std::future_status::ready);
}

// Each services object has its own music record, handed to the routes and
// jobs that use it: one engine's progress entries and busy tracks are not
// another's in the same process.
TEST(EngineServicesRuntimes, TwoServicesObjectsKeepTheirOwnMusicRecord) {
  EngineServices first(LifecycleSteps{}), second(LifecycleSteps{});
  first.music_jobs().set_progress("t", "generating", "x");
  server::music::music_jobs::BusyTrack busy(first.music_jobs(), "m");
  EXPECT_TRUE(first.music_jobs().get_progress("t"));
  EXPECT_TRUE(first.music_jobs().is_busy("m"));
  EXPECT_FALSE(second.music_jobs().get_progress("t"));
  EXPECT_FALSE(second.music_jobs().is_busy("m"));
}

}  // namespace
}  // namespace api
