#pragma once
// Start-up and shutdown of the HTTP application. Each step is one call into
// the module that owns it; the wiring of those calls is owner_steps()
// (services/startup_steps.h), above every module it calls.
#include <functional>
#include <string>
#include <vector>

#include "tessarine_shared/http_app.h"

namespace server {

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
  // Starts the background services (batch queue, scheduler, daily job) and
  // stops them again without waiting for running jobs.
  std::function<void()> startup_services;
  std::function<void()> shutdown_services;
  // Probes the family's peers; returns the connection ids found.
  std::function<std::vector<std::string>()> discover_connections;
};

// The synchronous database part of the start-up, in order: schema, the three
// reconciliations (a WARNING naming the ids when any were reset), the
// text-policy refresh. An error in the schema step or a reconciliation
// propagates and aborts the start; the text-policy step never does.
void startup_db(const LifecycleSteps& steps);

// The lifespan hooks of the application: start-up runs startup_db, starts
// the background services, then runs peer discovery and waits for it (its
// failure never aborts the start); shutdown stops the background services.
tessarine_shared::Lifespan app_lifespan(LifecycleSteps steps);

}  // namespace server
