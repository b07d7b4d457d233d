#include "api/engine_services.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "jobs/campaign/background_pool.h"
#include "jobs/hyperframes_status_registry.h"
#include "jobs/queue_run.h"
#include "jobs/render_completion.h"
#include "server/connections/discovery.h"
#include "server/connections/pellowin_client.h"
#include "server/db.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "server/render_child.h"
#include "server/render_runtime.h"
#include "server/render_state.h"
#include "server/text_policy_cache.h"

namespace api {
namespace {

// What a take's runner child gets to end by itself at the engine's stop
// before it is killed.
constexpr std::chrono::seconds kTakeStopGrace{3};

std::shared_ptr<spdlog::logger> lifecycle_logger() { return base::log::get("server.app_lifecycle"); }

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

template <class F>
auto call_or(const F& step, decltype(step()) fallback) {
  return step ? step() : fallback;
}

// "Reset N <what>: id, id" at WARNING, when anything was reset.
void warn_reset(const std::vector<std::string>& ids, const char* what) {
  if (!ids.empty()) lifecycle_logger()->warn("Reset {} {}: {}", ids.size(), what, join_ids(ids));
}

void refresh_text_policy(const LifecycleSteps& steps) {
  auto log = lifecycle_logger();
  try {
    if (steps.refresh_text_policy_cache && !steps.refresh_text_policy_cache()) {
      log->info(
          "TTS text policy cache not refreshed at startup (avatar engine unreachable) -- enforcement is "
          "advisory-only until a restart finds it reachable.");
    }
  } catch (const std::exception& e) {
    log->warn("TTS text policy cache refresh failed at startup\n{}", base::log::describe(e));
  }
}

void discover(const LifecycleSteps& steps) {
  if (!steps.discover_connections) return;
  auto log = lifecycle_logger();
  try {
    auto found = steps.discover_connections();
    if (!found.empty()) log->info("Connection discovery found {} peer(s): {}", found.size(), join_ids(found));
  } catch (const std::exception& e) {
    // Discovery only informs; the engine serves without peers.
    log->warn("Connection discovery failed at startup\n{}", base::log::describe(e));
  }
}

// For its lifetime, a thread that keeps ending the children run_process
// waits on for abandoned work (base::end_waited_processes): a take's worker
// may start its next step while the others are being joined.
class ChildEnder {
 public:
  ChildEnder()
      : thread_([this] {
          while (!done_) {
            base::end_waited_processes(kTakeStopGrace);
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_.load(); });
          }
        }) {}
  ~ChildEnder() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

// Each owner is asked to end its work and joins its threads, in this
// order: the batch (its stop request also reaches a daily batch) with every
// render child, the scheduler with its daily batch, the campaign workers,
// the render drains and the composition monitors. (The services' own music
// worker ends after them, in stop().)
void stop_background_work(EngineServices& services) {
  ChildEnder ender;
  auto& queue = services.queue();
  auto& renders = services.renders();
  jobs::queue_run::stop_batches(queue, renders, services.batches());
  queue.shutdown();
  jobs::campaign::stop_background_jobs(services.campaign_pool());
  renders.stop_renders();
  jobs::hyperframes_status_registry::stop_all_renders(services.composition_renders());
}

// Whether the project's stored render state says its render goes on: the
// render-state reconciliation's own staleness test (a live render child of
// this database, or none yet and younger than the age limit).
bool render_goes_on(const std::string& project_id) {
  auto row = server::load_state(project_id);
  return row && row->status == "rendering" && !server::render_runtime::_render_is_stale(*row);
}

LifecycleSteps owner_steps(EngineServices& services) {
  LifecycleSteps steps;
  steps.init_db = [] {
    auto db = server::get_db();
    server::init_db(db);
  };
  // Render status of the project store.
  steps.reconcile_stale_render_status = [] { return server::projects::reconcile_stale_render_status(render_goes_on); };
  // Composition runtime.
  steps.reconcile_stale_composition_render_state = [&services] {
    return jobs::hyperframes_status_registry::reconcile_stale_render_state(services.composition_renders());
  };
  // Render runtime.
  // A render whose engine stopped during its completion is completed now.
  steps.reconcile_stale_project_render_state = [&services] {
    auto marked = server::render_runtime::reconcile_stale_render_state();
    jobs::render_completion::resume_unfinished_completions(services.renders());
    return marked;
  };
  // Text policy from the avatar engine; unreachable, the cached row stays.
  // Nothing is served until this returns, so the fetch has start-up limits.
  steps.refresh_text_policy_cache = [] {
    namespace pc = server::connections::pellowin_client;
    return server::refresh_text_policy_cache([] { return pc::fetch_text_policy(pc::STARTUP_TIMEOUTS); }).has_value();
  };
  // Background services: the batch queue with its run loop as the daily job.
  // The queue is read back before anything can save it: a save writes the
  // whole list and would otherwise delete the stored queue.
  steps.startup_services = [&services] {
    auto& queue = services.queue();
    auto& renders = services.renders();
    queue.startup([&queue, &renders] { jobs::queue_run::_run_batch(queue, renders); });
  };
  steps.shutdown_services = [&services] { stop_background_work(services); };
  // Connection discovery.
  steps.discover_connections = [] {
    std::vector<std::string> ids;
    for (const auto& entry : server::connections::discover_connections()) ids.push_back(entry.connection_id);
    return ids;
  };
  return steps;
}

}  // namespace

// The steps reach its runtimes only once it is built: at its start and stop.
EngineServices::EngineServices() : EngineServices(owner_steps(*this)) {}

EngineServices::EngineServices(LifecycleSteps steps) : steps_(std::move(steps)) {}

EngineServices::~EngineServices() {
  try {
    stop();
  } catch (const std::exception& e) {
    lifecycle_logger()->error("Stopping the engine's services failed\n{}", base::log::describe(e));
  }
  // Nothing runs on them any more: the stop joined every thread (a batch,
  // which reaches every runtime, is joined here too when the services were
  // never started).
  batches_.join_all();
}

void EngineServices::startup_db() {
  if (steps_.init_db) steps_.init_db();
  warn_reset(call_or(steps_.reconcile_stale_render_status, {}),
             "project(s) stuck at render_status='rendering' from a prior process (server restart/crash)");
  warn_reset(call_or(steps_.reconcile_stale_composition_render_state, {}),
             "HyperFrames composition(s) stuck at status='rendering' from a prior process (server restart/crash)");
  warn_reset(call_or(steps_.reconcile_stale_project_render_state, {}),
             "project(s) stuck at render_state.status='rendering' from a prior process (zombie pid or server "
             "restart/crash)");
  refresh_text_policy(steps_);
}

void EngineServices::start() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  startup_db();
  if (steps_.startup_services) steps_.startup_services();
  discover(steps_);
}

void EngineServices::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    started_ = false;
  }
  if (steps_.shutdown_services) steps_.shutdown_services();
  music_jobs_.stop_worker();
}

tessarine_shared::Lifespan EngineServices::lifespan() {
  tessarine_shared::Lifespan lifespan;
  lifespan.startup = [this] { start(); };
  lifespan.shutdown = [this] { stop(); };
  return lifespan;
}

}  // namespace api
