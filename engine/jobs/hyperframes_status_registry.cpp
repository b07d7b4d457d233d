#include "jobs/hyperframes_status_registry.h"

#include <map>
#include <mutex>
#include <optional>

namespace jobs::hyperframes_status_registry {

namespace hfr = server::hyperframes_runtime;

struct StatusRegistry {
  std::shared_ptr<hfr::JobTable> jobs;
  // What is known of a composition this process holds no status of: the row
  // of a render another process runs (followed: read afresh on every
  // question) or the "idle" answer for a composition without a row.
  struct Entry {
    HyperframesRenderStatus status;
    bool followed = false;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

namespace {

using RegistryEntry = StatusRegistry::Entry;

// Records a render that was ended on purpose on the status this process
// holds of it, else on the registry's: history entry "stopped" with `why`
// while still rendering, status "idle" (saved).
void record_stopped(StatusRegistry& registry, const std::string& composition_id, const std::string& why) {
  if (auto held = hfr::held_status(*registry.jobs, composition_id)) {
    const auto idle = hfr::stopped_status(*held, std::nullopt, why);
    hfr::set_held_status(*registry.jobs, composition_id, idle);
    hfr::save_state(idle);
    return;
  }
  std::optional<HyperframesRenderStatus> known;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(composition_id);
    if (it != registry.entries.end()) known = it->second.status;
  }
  if (!known) return;
  const auto idle = hfr::stopped_status(*known, std::nullopt, why);
  {
    std::lock_guard lock(registry.mutex);
    registry.entries[composition_id].status = idle;
  }
  hfr::save_state(idle);
}

}  // namespace

HyperframesRenderStatus get_status(StatusRegistry& registry, const std::string& composition_id) {
  if (auto own = hfr::own_status(*registry.jobs, composition_id)) return *own;
  std::optional<RegistryEntry> known;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(composition_id);
    if (it != registry.entries.end()) known = it->second;
  }
  // An entry that follows no row is an "idle" answer, never stale.
  if (known && !known->followed) return known->status;
  // Followed or unknown here: the shared row is the truth, read afresh.
  auto shared = hfr::shared_status(composition_id);
  if (!shared.from_row && known) return known->status;
  {
    std::lock_guard lock(registry.mutex);
    if (!hfr::own_render_running(*registry.jobs, composition_id)) {
      registry.entries[composition_id] = {shared.status, shared.from_row};
      return shared.status;
    }
  }
  return hfr::own_status(*registry.jobs, composition_id).value_or(shared.status);
}

void forget_finished_statuses(StatusRegistry& registry) {
  {
    std::lock_guard lock(registry.mutex);
    registry.entries.clear();
  }
  hfr::forget_finished_own_statuses(*registry.jobs);
}

std::vector<std::string> reconcile_stale_render_state(StatusRegistry& registry) {
  std::vector<std::string> changed;
  for (const auto& id : hfr::rendering_composition_ids()) {
    if (hfr::own_render_running(*registry.jobs, id)) continue;
    auto row = hfr::load_state(id);
    if (!row || !hfr::is_stale(*row)) continue;
    HyperframesRenderStatus out;
    if (hfr::mark_stale_row(*row, out)) changed.push_back(id);
  }
  return changed;
}

HyperframesRenderStatus start_render(StatusRegistry& registry, const RenderRequest& request) {
  auto started = hfr::start_job(*registry.jobs, request);
  if (started.followed) {
    std::lock_guard lock(registry.mutex);
    registry.entries[request.composition_id] = {started.status, true};
  }
  return started.status;
}

void stop_render(StatusRegistry& registry, const std::string& composition_id) {
  const std::string why = "Render stopped by user";
  if (hfr::stop_job(*registry.jobs, composition_id, [&] { record_stopped(registry, composition_id, why); })) return;
  if (auto row = hfr::load_state(composition_id)) hfr::kill_pid_tree(row->pid);
  record_stopped(registry, composition_id, why);
}

void stop_all_renders(StatusRegistry& registry) { hfr::end_all_jobs(*registry.jobs); }

std::shared_ptr<StatusRegistry> new_status_registry(std::shared_ptr<hfr::JobTable> jobs) {
  auto registry = std::make_shared<StatusRegistry>();
  registry->jobs = std::move(jobs);
  return registry;
}

}  // namespace jobs::hyperframes_status_registry
