#pragma once
// The one owner of the engine's runtime state in API mode: the start-up
// steps (schema, reconciliations, text policy, peer discovery), the runtime
// objects (the batch queue with its scheduler and batch threads, the
// interactive renders with their drains, the composition render jobs with
// their monitors and the status registry, the music and campaign workers)
// and the background work on them. Its stop ends that work and joins every
// thread it ran on. server_entry makes one for the life of the process; a
// test makes its own.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/campaign/background_pool.h"
#include "jobs/hyperframes_status_registry.h"
#include "jobs/queue_run.h"
#include "server/music/music_jobs.h"
#include "server/queue_runtime.h"
#include "server/render_runtime.h"
#include "tessarine_shared/http_app.h"

namespace api {

// Each step is one call into the module that owns it; an absent step is
// skipped.
struct LifecycleSteps {
  // Opens a connection, creates and upgrades the schema, closes it.
  std::function<void()> init_db;
  // Each resets states left at "rendering" by an earlier process and returns
  // the ids it reset: project render status, composition render states,
  // project render states.
  std::function<std::vector<std::string>()> reconcile_stale_render_status;
  std::function<std::vector<std::string>()> reconcile_stale_composition_render_state;
  std::function<std::vector<std::string>()> reconcile_stale_project_render_state;
  // Refreshes the cached text policy from the avatar engine; false when
  // nothing was fetched (the engine was unreachable).
  std::function<bool()> refresh_text_policy_cache;
  // Starts the background services (batch queue, scheduler, daily job); the
  // stop ends every background worker and joins its threads.
  std::function<void()> startup_services;
  std::function<void()> shutdown_services;
  // Probes the family's peers; returns the connection ids found.
  std::function<std::vector<std::string>()> discover_connections;
};

class EngineServices {
 public:
  // The steps wired to the modules that own them, on runtime objects of its
  // own.
  EngineServices();
  // With chosen steps; the runtimes are its own either way.
  explicit EngineServices(LifecycleSteps steps);
  // stop(), then its runtimes end with it.
  ~EngineServices();
  EngineServices(const EngineServices&) = delete;
  EngineServices& operator=(const EngineServices&) = delete;

  // The synchronous database part of the start-up, in order: schema, the
  // three reconciliations (a WARNING naming the ids when any were reset),
  // the text-policy refresh. An error in the schema step or a
  // reconciliation propagates and aborts the start; the text-policy step
  // never does. The process already holds its data folder (server_entry
  // claims it before any step writes there), so whatever an earlier process
  // left at "rendering" is that dead process's.
  void startup_db();

  // startup_db, the background services, and peer discovery, waited for
  // (its failure never aborts the start).
  void start();

  // Asks every background worker to end (a running batch, render or take
  // has its child ended) and joins their threads. Only the first call
  // after start() does anything.
  void stop();

  // start() and stop() as an application's lifespan hooks; the services
  // must outlive the application.
  tessarine_shared::Lifespan lifespan();

  // The engine's batch queue, interactive renders and batch threads, made
  // with the services and ended with them (after stop()); the routers and
  // jobs that use them are handed these.
  server::queue_runtime::QueueRuntime& queue() { return queue_; }
  server::render_runtime::Runtime& renders() { return renders_; }
  jobs::queue_run::BatchThreads& batches() { return batches_; }
  // The runtimes it hands to the routes and jobs that use them, from its
  // construction to its end: the composition renders and the campaign
  // path's background worker.
  jobs::hyperframes_status_registry::StatusRegistry& composition_renders() { return *composition_renders_; }
  jobs::campaign::BackgroundPool& campaign_pool() { return *campaign_pool_; }
  // The music record and worker, this object's own from its construction;
  // the music routes and their jobs run on it, and stop() ends its worker.
  server::music::music_jobs::MusicJobs& music_jobs() { return music_jobs_; }

 private:
  LifecycleSteps steps_;
  std::mutex mutex_;
  bool started_ = false;
  // Declared so that what uses another ends first.
  server::music::music_jobs::MusicJobs music_jobs_;
  server::queue_runtime::QueueRuntime queue_;
  server::render_runtime::Runtime renders_{queue_};
  jobs::queue_run::BatchThreads batches_;
  std::shared_ptr<jobs::hyperframes_status_registry::StatusRegistry> composition_renders_ =
      jobs::hyperframes_status_registry::new_status_registry();
  std::shared_ptr<jobs::campaign::BackgroundPool> campaign_pool_ = jobs::campaign::new_background_pool();
};

}  // namespace api
