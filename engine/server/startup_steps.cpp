// Wiring of the start-up and shutdown steps to the modules that own them.
// A step whose module does not exist yet is an empty call; each owner
// replaces its line here with the call into its own interface.
#include "server/app_lifecycle.h"
#include "server/connections/discovery.h"
#include "server/db.h"

namespace server {

LifecycleSteps owner_steps() {
  LifecycleSteps steps;
  steps.init_db = [] {
    auto db = get_db();
    init_db(db);
  };
  // Render status of the project store.
  steps.reconcile_stale_render_status = [] { return std::vector<std::string>{}; };
  // Composition runtime.
  steps.reconcile_stale_composition_render_state = [] { return std::vector<std::string>{}; };
  // Render runtime.
  steps.reconcile_stale_project_render_state = [] { return std::vector<std::string>{}; };
  // Text policy: no avatar-engine client yet, so nothing is fetched and
  // enforcement stays advisory (the start-up log says so).
  steps.refresh_text_policy_cache = [] { return false; };
  // Background services: startup_services(<batch-queue run>) / shutdown_services().
  steps.startup_services = [] {};
  steps.shutdown_services = [] {};
  // Connection discovery.
  steps.discover_connections = [] {
    std::vector<std::string> ids;
    for (const auto& entry : connections::discover_connections()) ids.push_back(entry.connection_id);
    return ids;
  };
  return steps;
}

}  // namespace server
