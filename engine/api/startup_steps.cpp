// Wiring of the start-up and shutdown steps to the modules that own them.
// A step whose module does not exist yet is an empty call; each owner
// replaces its line here with the call into its own interface.
#include "api/startup_steps.h"

#include "server/connections/discovery.h"
#include "server/connections/pellowin_client.h"
#include "server/db.h"
#include "server/hyperframes_runtime.h"
#include "server/projects.h"
#include "server/render_child.h"
#include "server/render_runtime.h"
#include "jobs/queue_run.h"
#include "jobs/render_completion.h"
#include "server/text_policy_cache.h"

namespace server {

LifecycleSteps owner_steps() {
  LifecycleSteps steps;
  steps.init_db = [] {
    auto db = get_db();
    init_db(db);
  };
  // Render status of the project store.
  steps.reconcile_stale_render_status = [] { return projects::reconcile_stale_render_status(); };
  // Composition runtime.
  steps.reconcile_stale_composition_render_state = [] { return hyperframes_runtime::reconcile_stale_render_state(); };
  // Render runtime.
  // A render whose engine stopped during its completion is completed now.
  steps.reconcile_stale_project_render_state = [] {
    auto marked = render_runtime::reconcile_stale_render_state();
    render_completion::resume_unfinished_completions();
    return marked;
  };
  // Text policy from the avatar engine; unreachable, the cached row stays.
  // Nothing is served until this returns, so the fetch has start-up limits.
  steps.refresh_text_policy_cache = [] {
    namespace pc = connections::pellowin_client;
    return refresh_text_policy_cache([] { return pc::fetch_text_policy(pc::STARTUP_TIMEOUTS); }).has_value();
  };
  // Background services: the batch queue with its run loop as the daily job.
  // The queue is read back before anything can save it: a save writes the
  // whole list and would otherwise delete the stored queue.
  steps.startup_services = [] { render_child::startup_services([] { queue_run::_run_batch(); }); };
  steps.shutdown_services = [] { render_child::shutdown_services(); };
  // Connection discovery.
  steps.discover_connections = [] {
    std::vector<std::string> ids;
    for (const auto& entry : connections::discover_connections()) ids.push_back(entry.connection_id);
    return ids;
  };
  return steps;
}

void startup_db() { startup_db(owner_steps()); }

tessarine_shared::Lifespan app_lifespan() { return app_lifespan(owner_steps()); }

}  // namespace server
