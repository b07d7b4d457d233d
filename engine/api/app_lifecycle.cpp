/*
 * Runs the start-up and shutdown steps that arrive as callbacks in a LifecycleSteps struct; a
 * callback left unset is a step to skip. Start-up goes through the database steps, then the
 * background services, then peer discovery, so stale rendering states are reset before a service
 * runs. Errors from the schema step, the reconciliations and the services reach the caller, while
 * the text-policy refresh and discovery log a std::exception and carry on.
 */
#include "api/app_lifecycle.h"

#include "base/log.h"

namespace server {
namespace {

std::shared_ptr<spdlog::logger> lifecycle_logger() { return base::log::get("server.app_lifecycle"); }

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  // The separator depends on whether anything has been written yet, so {"a", "b"} gives "a, b" and
  // an empty list gives "".
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// The fallback has the step's own return type, which lets callers pass {} for an empty id list
// when the step is unset.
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
    // A false return is logged at info and a throw at warning; neither leaves this function.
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

}  // namespace

void startup_db(const LifecycleSteps& steps) {
  if (steps.init_db) steps.init_db();
  warn_reset(call_or(steps.reconcile_stale_render_status, {}),
             "project(s) stuck at render_status='rendering' from a prior process (server restart/crash)");
  warn_reset(call_or(steps.reconcile_stale_composition_render_state, {}),
             "HyperFrames composition(s) stuck at status='rendering' from a prior process (server restart/crash)");
  warn_reset(call_or(steps.reconcile_stale_project_render_state, {}),
             "project(s) stuck at render_state.status='rendering' from a prior process (zombie pid or server "
             "restart/crash)");
  refresh_text_policy(steps);
}

tessarine_shared::Lifespan app_lifespan(LifecycleSteps steps) {
  // Both hooks share one copy of the steps, which lives as long as either lambda does.
  auto shared = std::make_shared<LifecycleSteps>(std::move(steps));
  tessarine_shared::Lifespan lifespan;
  lifespan.startup = [shared] {
    startup_db(*shared);
    if (shared->startup_services) shared->startup_services();
    discover(*shared);
  };
  lifespan.shutdown = [shared] {
    if (shared->shutdown_services) shared->shutdown_services();
  };
  return lifespan;
}

}  // namespace server
