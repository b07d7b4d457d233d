#include "server/render_runtime.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <set>

#include "base/env.h"
#include "base/held.h"
#include "base/time_text.h"
#include "server/db.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "server/render_child.h"
#include "server/render_runtime_testing.h"
#include "server/render_state.h"
#include "tessarine_shared/process_alive.h"

namespace server::render_runtime {
namespace {

double now_seconds() { return base::epoch_seconds(base::env::now()); }

// What a render child gets at the engine's stop to end what it started
// before its tree is killed.
constexpr std::chrono::seconds kStopGrace{2};

// The error a render ended by the engine's own stop keeps in its row, which
// stays "rendering" for the next start: that start then tells the user why
// the child has gone instead of guessing at a crash.
constexpr const char* kEngineStoppedText = "Render stopped because the engine was shut down";

// The list as it was at the last write; a failing read gives an empty list.
void restore_queue(Runtime& rt) {
  try {
    const double at = now_seconds();
    for (const auto& id : load_wait_queue()) {
      if (std::find(rt.queue.begin(), rt.queue.end(), id) != rt.queue.end()) continue;
      rt.queue.push_back(id);
      rt.restored_at[id] = at;
    }
  } catch (const std::exception&) {
    rt.queue.clear();
    rt.restored_at.clear();
  }
}

// Caller holds the mutex.
void persist_queue(const Runtime& rt) {
  save_wait_queue(rt.queue, base::iso_utc(base::env::now()));
}

// Caller holds the mutex.
void drop_unclaimed(Runtime& rt) {
  if (rt.restored_at.empty()) return;
  const double now = now_seconds();
  bool changed = false;
  for (auto it = rt.restored_at.begin(); it != rt.restored_at.end();) {
    if (rt.claims[it->first] > 0) {
      it = rt.restored_at.erase(it);  // a stream holds it now
    } else if (now - it->second > UNCLAIMED_ENTRY_SECONDS) {
      rt.queue.erase(std::remove(rt.queue.begin(), rt.queue.end(), it->first), rt.queue.end());
      rt.claims.erase(it->first);
      it = rt.restored_at.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) persist_queue(rt);
}

StatusPtr mark_stale(const RenderStatus& status) {
  auto copy = std::make_shared<RenderStatus>(status);
  copy->status = "error";
  if (!copy->error || copy->error->empty()) copy->error = STALE_TEXT;
  copy->pid.reset();
  save_state(projects::_project_dir(status.project_id), *copy);
  return copy;
}

bool has_drain(const Runtime& rt, const std::string& project_id) {
  auto it = rt.drain_tasks.find(project_id);
  return it != rt.drain_tasks.end() && !it->second->finished;
}

// Staleness with the runtime known; caller holds the mutex.
bool stale_locked(const Runtime& rt, const RenderStatus& status) {
  if (status.status == "rendering" && has_drain(rt, status.project_id)) return false;
  return _render_is_stale(status);
}

StatusPtr get_status_locked(Runtime& rt, const std::string& project_id) {
  if (auto it = rt.statuses.find(project_id); it != rt.statuses.end()) {
    if (stale_locked(rt, *it->second)) it->second = mark_stale(*it->second);
    return it->second;
  }
  StatusPtr status;
  if (auto row = load_state(project_id)) {
    status = stale_locked(rt, *row) ? mark_stale(*row) : std::make_shared<RenderStatus>(std::move(*row));
  } else {
    status = std::make_shared<RenderStatus>();
    status->project_id = project_id;
    status->status = "idle";
  }
  rt.statuses[project_id] = status;
  return status;
}

std::vector<std::string> read_args(int64_t pid) {
  auto args = tessarine_shared::process_command_line(pid);
  return args ? *args : std::vector<std::string>{};
}

// The database a process was started against, from its environment. Render
// children always carry it; another engine's children carry their own.
std::optional<std::string> started_db_path(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  static const std::string key = "QUORVANE_DB_PATH=";
  std::string entry;
  while (std::getline(in, entry, '\0'))
    if (entry.compare(0, key.size(), key) == 0) return entry.substr(key.size());
  return std::nullopt;
}

}  // namespace

namespace {
// Never destroyed: drains still running at exit must not meet a dead runtime.
Runtime*& runtime_slot() {
  static Runtime* rt = [] {
    auto* r = new Runtime();
    restore_queue(*r);
    return r;
  }();
  return rt;
}
}  // namespace

Runtime& runtime() {
  return base::Held<Runtime>::current([]() -> Runtime& { return *runtime_slot(); });
}

std::shared_ptr<Runtime> new_runtime() {
  auto rt = std::make_shared<Runtime>();
  restore_queue(*rt);
  return rt;
}

void reset_runtime_for_testing() {
  auto* fresh = new Runtime();
  restore_queue(*fresh);
  runtime_slot() = fresh;  // the old one leaks, as it would at exit
}

nlohmann::ordered_json structured_render_event(const std::string& render_id, const std::string& event,
                                               const std::optional<std::string>& node_id,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& profile,
                                               const std::optional<std::string>& outcome,
                                               const std::optional<std::string>& reason,
                                               const std::optional<int64_t>& elapsed_ms,
                                               const std::optional<int64_t>& bytes) {
  nlohmann::ordered_json payload;
  payload["version"] = 1;
  payload["render_id"] = render_id;
  payload["event"] = event;
  if (node_id) payload["node_id"] = *node_id;
  if (kind) payload["kind"] = *kind;
  if (profile) payload["profile"] = *profile;
  if (outcome) payload["outcome"] = *outcome;
  if (reason) payload["reason"] = *reason;
  if (elapsed_ms) payload["elapsed_ms"] = *elapsed_ms;
  if (bytes) payload["bytes"] = *bytes;
  return payload;
}

nlohmann::ordered_json payload_in_order(const nlohmann::json& stored) {
  static const std::vector<std::string> order = {"version", "render_id", "event",      "node_id", "kind",
                                                 "profile", "outcome",   "reason",     "elapsed_ms", "bytes"};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& key : order)
    if (stored.contains(key)) out[key] = stored[key];
  for (const auto& [key, value] : stored.items())
    if (!out.contains(key)) out[key] = value;
  return out;
}

void enqueue(const std::string& project_id) {
  auto& rt = runtime();
  auto lock = rt.lock();
  ++rt.claims[project_id];
  if (std::find(rt.queue.begin(), rt.queue.end(), project_id) != rt.queue.end()) return;
  rt.queue.push_back(project_id);
  persist_queue(rt);
}

void dequeue(const std::string& project_id) {
  auto& rt = runtime();
  auto lock = rt.lock();
  auto it = std::find(rt.queue.begin(), rt.queue.end(), project_id);
  if (it == rt.queue.end()) {
    rt.claims.erase(project_id);
    return;
  }
  if (--rt.claims[project_id] > 0) return;  // another stream still waits on this entry
  rt.claims.erase(project_id);
  rt.restored_at.erase(project_id);
  rt.queue.erase(it);
  persist_queue(rt);
}

void withdraw(const std::string& project_id) {
  auto& rt = runtime();
  auto lock = rt.lock();
  ++rt.withdrawals[project_id];
  rt.claims.erase(project_id);
  rt.restored_at.erase(project_id);
  auto it = std::find(rt.queue.begin(), rt.queue.end(), project_id);
  if (it == rt.queue.end()) return;
  rt.queue.erase(it);
  persist_queue(rt);
}

uint64_t withdrawals(const std::string& project_id) {
  auto& rt = runtime();
  auto lock = rt.lock();
  auto it = rt.withdrawals.find(project_id);
  return it == rt.withdrawals.end() ? 0 : it->second;
}

int queue_position(const std::string& project_id) {
  auto& rt = runtime();
  auto lock = rt.lock();
  drop_unclaimed(rt);
  auto it = std::find(rt.queue.begin(), rt.queue.end(), project_id);
  return it == rt.queue.end() ? 0 : static_cast<int>(it - rt.queue.begin()) + 1;
}

std::optional<std::string> queue_head() {
  auto& rt = runtime();
  auto lock = rt.lock();
  drop_unclaimed(rt);
  if (rt.queue.empty()) return std::nullopt;
  return rt.queue.front();
}

bool is_render_active(const std::optional<std::string>& except) {
  {
    auto& queue = queue_runtime::runtime();
    auto qlock = queue.lock();
    if (queue.running) return true;
  }
  std::vector<std::string> ids;
  try {
    ids = rendering_project_ids();
  } catch (const std::exception&) {
  }
  auto& rt = runtime();
  auto lock = rt.lock();
  // A render between its status and its first row counts too.
  for (const auto& [id, status] : rt.statuses)
    if (status->status == "rendering" && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  for (const auto& id : ids) {
    if (except && id == *except) continue;
    if (get_status_locked(rt, id)->status == "rendering") return true;
  }
  return false;
}

void reload_from_tables() {
  auto& rt = runtime();
  auto lock = rt.lock();
  for (auto it = rt.statuses.begin(); it != rt.statuses.end();) {
    const bool live = it->second->status == "rendering" || rt.processes.count(it->first) > 0;
    it = live ? std::next(it) : rt.statuses.erase(it);
  }
  rt.queue.clear();
  rt.restored_at.clear();
  restore_queue(rt);
}

fs::path log_path(const fs::path& project_dir) { return project_dir / "render.log"; }

void save_state(const fs::path& /*project_dir*/, const RenderStatus& s) { save_render_state(s); }

void delete_state(const std::string& project_id) { delete_render_state(project_id); }

bool _render_is_stale(const RenderStatus& status, std::optional<double> now) {
  if (status.status != "rendering") return false;
  if (status.pid && *status.pid != 0) {
    // Only a live render child of this engine keeps it: a recycled id now
    // belonging to some other process says the render is gone.
    return !(tessarine_shared::pid_alive(*status.pid) && is_render_child(*status.pid));
  }
  if (status.started_at && *status.started_at != 0.0) {
    const double at = now.value_or(now_seconds());
    return at - *status.started_at > _STALE_RENDER_AGE_SECONDS;
  }
  return false;
}

StatusPtr get_status(const std::string& project_id) {
  auto& rt = runtime();
  auto lock = rt.lock();
  return get_status_locked(rt, project_id);
}

std::vector<std::string> reconcile_stale_render_state() {
  const std::vector<RenderStatus> rendering = rendering_states();
  std::vector<std::string> marked;
  for (const auto& status : rendering) {
    if (status.stage == FINALIZING_STAGE || !_render_is_stale(status)) continue;
    auto copy = status;
    copy.status = "error";
    if (!copy.error || copy.error->empty()) copy.error = STALE_TEXT;
    copy.pid.reset();
    save_state({}, copy);
    marked.push_back(status.project_id);
  }
  return marked;
}

bool is_render_child(int64_t pid) {
  if (pid <= 0 || getpgid(static_cast<pid_t>(pid)) != static_cast<pid_t>(pid)) return false;
  const auto args = read_args(pid);
  if (args.size() < 2 || args[0] != render_child::render_executable().string() || args[1] != render_child::SOURCE_ENTRYPOINT)
    return false;
  // Another engine on this machine (another data folder) owns its own
  // children: a sweep here must never reach them.
  return started_db_path(pid) == DB_PATH().string();
}

void kill_proc_tree(base::ChildProcess& child) {
  if (child.try_wait()) return;
  child.kill_group(SIGKILL);
}

void kill_pid_tree(std::optional<int64_t> pid) {
  if (!pid || *pid <= 0 || !is_render_child(*pid)) return;
  if (::kill(-static_cast<pid_t>(*pid), SIGKILL) != 0 && errno == EPERM) ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

std::vector<int64_t> sweep_orphan_renders() {
  std::set<int64_t> owned;
  {
    auto& rt = runtime();
    auto lock = rt.lock();
    for (const auto& [key, child] : rt.processes) owned.insert(child->pid());
    for (const auto& [id, status] : rt.statuses)
      if (status->status == "rendering" && status->pid) owned.insert(*status->pid);
  }
  std::vector<int64_t> killed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int64_t pid = std::stoll(name);
    if (pid == getpid() || owned.count(pid) || !is_render_child(pid)) continue;
    if (::kill(-static_cast<pid_t>(pid), SIGKILL) == 0) killed.push_back(pid);
  }
  return killed;
}

CompletingScope::CompletingScope(std::string project_id)
    : project_id_(std::move(project_id)), task_(std::make_shared<DrainTask>()) {
  task_->completing = true;
  auto lock = runtime().lock();
  runtime().drain_tasks.try_emplace(project_id_, task_);
}

CompletingScope::~CompletingScope() {
  auto lock = runtime().lock();
  auto& rt = runtime();
  if (auto it = rt.drain_tasks.find(project_id_); it != rt.drain_tasks.end() && it->second == task_)
    rt.drain_tasks.erase(it);
  task_->finished = true;
}

void cleanup_before_render(const std::string& project_id) {
  std::shared_ptr<base::ChildProcess> child;
  std::shared_ptr<DrainTask> drain;
  {
    auto& rt = runtime();
    auto lock = rt.lock();
    if (auto it = rt.processes.find(project_id); it != rt.processes.end()) {
      child = it->second;
      rt.processes.erase(it);
    }
    if (auto it = rt.drain_tasks.find(project_id); it != rt.drain_tasks.end()) {
      drain = it->second;
      rt.drain_tasks.erase(it);
    }
  }
  if (child) kill_proc_tree(*child);
  if (drain && !drain->finished) drain->cancelled = true;
  sweep_orphan_renders();
}

void stop_renders() {
  auto& rt = runtime();
  std::vector<pid_t> children;
  std::vector<RenderStatus> stopped;
  {
    auto lock = rt.lock();
    for (auto& [project_id, task] : rt.drain_tasks) {
      if (task->completing) continue;
      task->cancelled = true;
      // The next start finds the child gone; it should say who ended it.
      if (auto it = rt.statuses.find(project_id); it != rt.statuses.end() && it->second->status == "rendering") {
        it->second->error = kEngineStoppedText;
        stopped.push_back(*it->second);
      }
    }
    for (auto& [project_id, child] : rt.processes) children.push_back(child->pid());
  }
  for (const auto& status : stopped) {
    try {
      save_state({}, status);
    } catch (const std::exception&) {
      // The row keeps the render; the next start calls it stale.
    }
  }
  // The whole tree: a render child's own tools lead groups of their own,
  // which a kill of its group would leave running.
  for (pid_t pid : children) base::end_process_tree(pid, kStopGrace);
  rt.drains.join_all();
}

}  // namespace server::render_runtime
