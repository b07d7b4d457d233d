#include "jobs/hyperframes_status_registry.h"

#include <map>
#include <mutex>
#include <optional>

#include "base/held.h"
#include "jobs/hyperframes_status_registry_testing.h"

namespace server::hyperframes_runtime {

struct StatusRegistry {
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

StatusRegistry& status_registry() {
  return base::Held<StatusRegistry>::current([]() -> StatusRegistry& {
    static auto* own = new StatusRegistry();
    return *own;
  });
}

// Records a render that was ended on purpose on the status this process
// holds of it, else on the registry's: history entry "stopped" with `why`
// while still rendering, status "idle" (saved).
void record_stopped(const std::string& composition_id, const std::string& why) {
  if (auto held = held_status(composition_id)) {
    const auto idle = stopped_status(*held, std::nullopt, why);
    set_held_status(composition_id, idle);
    save_state(idle);
    return;
  }
  std::optional<HyperframesRenderStatus> known;
  {
    std::lock_guard lock(status_registry().mutex);
    auto it = status_registry().entries.find(composition_id);
    if (it != status_registry().entries.end()) known = it->second.status;
  }
  if (!known) return;
  const auto idle = stopped_status(*known, std::nullopt, why);
  {
    std::lock_guard lock(status_registry().mutex);
    status_registry().entries[composition_id].status = idle;
  }
  save_state(idle);
}

}  // namespace

namespace testing {
void reset_registry() {
  stop_all_renders();
  {
    std::lock_guard lock(status_registry().mutex);
    status_registry().entries.clear();
  }
  forget_finished_own_statuses();
}
}  // namespace testing

HyperframesRenderStatus get_status(const std::string& composition_id) {
  if (auto own = own_status(composition_id)) return *own;
  std::optional<RegistryEntry> known;
  {
    std::lock_guard lock(status_registry().mutex);
    auto it = status_registry().entries.find(composition_id);
    if (it != status_registry().entries.end()) known = it->second;
  }
  // An entry that follows no row is an "idle" answer, never stale.
  if (known && !known->followed) return known->status;
  // Followed or unknown here: the shared row is the truth, read afresh.
  auto shared = shared_status(composition_id);
  if (!shared.from_row && known) return known->status;
  {
    std::lock_guard lock(status_registry().mutex);
    if (!own_render_running(composition_id)) {
      status_registry().entries[composition_id] = {shared.status, shared.from_row};
      return shared.status;
    }
  }
  return own_status(composition_id).value_or(shared.status);
}

void forget_finished_statuses() {
  {
    std::lock_guard lock(status_registry().mutex);
    status_registry().entries.clear();
  }
  forget_finished_own_statuses();
}

std::vector<std::string> reconcile_stale_render_state() {
  std::vector<std::string> changed;
  for (const auto& id : rendering_composition_ids()) {
    if (own_render_running(id)) continue;
    auto row = load_state(id);
    if (!row || !is_stale(*row)) continue;
    HyperframesRenderStatus out;
    if (mark_stale_row(*row, out)) changed.push_back(id);
  }
  return changed;
}

HyperframesRenderStatus start_render(const RenderRequest& request) {
  auto started = start_job(request);
  if (started.followed) {
    std::lock_guard lock(status_registry().mutex);
    status_registry().entries[request.composition_id] = {started.status, true};
  }
  return started.status;
}

void stop_render(const std::string& composition_id) {
  const std::string why = "Render stopped by user";
  if (stop_job(composition_id, [&] { record_stopped(composition_id, why); })) return;
  if (auto row = load_state(composition_id)) kill_pid_tree(row->pid);
  record_stopped(composition_id, why);
}

void stop_all_renders() { end_all_jobs(); }

std::shared_ptr<StatusRegistry> new_status_registry() { return std::make_shared<StatusRegistry>(); }

}  // namespace server::hyperframes_runtime
