/*
 * Tracks the interactive renders of one engine process in maps keyed by project: the shared
 * status, the child process, the drain that reads it, and a wait list mirrored to the database. A
 * request calls take_turn, which hands back the held start gate when it may start; register_render
 * then records the child, and the drain reports through child_exited and drain_finished. Stop and
 * child_exited decide under the same mutex whether a render is cancelled or completes. Reading a
 * status through get_status_locked can also retire a dead render, so a read may write a row. The
 * mutex is not recursive: the private helpers expect it held, the public methods take it
 * themselves.
 */
#include "server/render_runtime.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <set>

#include "base/env.h"
#include "base/text.h"
#include "base/time_text.h"
#include "server/db.h"
#include "server/projects.h"
#include "server/queue_runtime.h"
#include "server/render_child.h"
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

// Works on a copy, so a stream that still holds the old pointer does not see its object change. If
// saving the row throws, the caller has not yet replaced its registry entry and the next read
// tries again.
StatusPtr mark_stale(const RenderStatus& status) {
  auto copy = std::make_shared<RenderStatus>(status);
  copy->status = "error";
  // A reason already in the row wins: a render ended by stop_renders carries kEngineStoppedText
  // and keeps it here, and only one without a reason gets STALE_TEXT.
  if (!copy->error || copy->error->empty()) copy->error = STALE_TEXT;
  copy->pid.reset();
  save_state(projects::_project_dir(status.project_id), *copy);
  return copy;
}

// A process whose command line cannot be read gives an empty list, which is_render_child rejects
// by its size check.
std::vector<std::string> read_args(int64_t pid) {
  auto args = tessarine_shared::process_command_line(pid);
  return args ? *args : std::vector<std::string>{};
}

// The database a process was started against, from its environment. Render
// children always carry it; another engine's children carry their own.
std::optional<std::string> started_db_path(int64_t pid) {
  // The kernel keeps the start environment as NUL-terminated NAME=value entries, hence the '\0'
  // delimiter below. When the process has gone or may not be read, the result is nullopt, which
  // compares unequal to any path, so such a process is never taken for a render child.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  static const std::string key = "QUORVANE_DB_PATH=";
  std::string entry;
  while (std::getline(in, entry, '\0'))
    if (entry.compare(0, key.size(), key) == 0) return entry.substr(key.size());
  return std::nullopt;
}

}  // namespace

// The list as it was at the last write; a failing read gives an empty list.
void Runtime::restore_queue() {
  try {
    const double at = now_seconds();
    for (const auto& id : load_wait_queue()) {
      // A project listed twice in the rows keeps its first place only, since the rest of the code
      // expects one entry per project.
      if (std::find(queue_.begin(), queue_.end(), id) != queue_.end()) continue;
      queue_.push_back(id);
      // Starts the time limit in which a stream must claim the entry; entries added by enqueue get
      // no such time and do not expire.
      restored_at_[id] = at;
    }
  } catch (const std::exception&) {
    // An exception may come halfway through, so both containers are emptied together and no
    // partial list is left behind.
    queue_.clear();
    restored_at_.clear();
  }
}

// Caller holds the mutex.
void Runtime::persist_queue() { save_wait_queue(queue_, base::iso_utc(base::env::now())); }

// Caller holds the mutex.
void Runtime::drop_unclaimed() {
  if (restored_at_.empty()) return;
  const double now = now_seconds();
  bool changed = false;
  for (auto it = restored_at_.begin(); it != restored_at_.end();) {
    // Once a stream has claimed the entry, only the time limit is forgotten. The entry keeps its
    // place and from then on lives by its claim count.
    if (claims_[it->first] > 0) {
      // Erasing returns the next iterator, so the loop advances only in the branch that erases
      // nothing.
      it = restored_at_.erase(it);  // a stream holds it now
    } else if (now - it->second > UNCLAIMED_ENTRY_SECONDS) {
      // With the limit of 30 s, an entry restored at 100 is still kept at 130 and goes at the
      // first look after that.
      queue_.erase(std::remove(queue_.begin(), queue_.end(), it->first), queue_.end());
      claims_.erase(it->first);
      it = restored_at_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // One write covers however many entries were dropped, and a look that drops none does not touch
  // the database.
  if (changed) persist_queue();
}

// Needs the mutex, as it reads drain_tasks_. A task that already reads finished does not count.
bool Runtime::has_drain(const std::string& project_id) const {
  auto it = drain_tasks_.find(project_id);
  return it != drain_tasks_.end() && !it->second->finished;
}

// Staleness with the runtime known; caller holds the mutex.
bool Runtime::stale_locked(const RenderStatus& status) const {
  // During completion the child has exited but its process id is still in the status, so the
  // process check alone would call the render dead. The registered drain is what prevents that.
  if (status.status == "rendering" && has_drain(status.project_id)) return false;
  return _render_is_stale(status);
}

StatusPtr Runtime::get_status_locked(const std::string& project_id) {
  // The registry answers first, and its entry is checked for staleness on each read, because a
  // child can die without anyone reporting it.
  if (auto it = statuses_.find(project_id); it != statuses_.end()) {
    if (stale_locked(*it->second)) it->second = mark_stale(*it->second);
    return it->second;
  }
  StatusPtr status;
  // The row is read only while the registry has no entry. Afterwards the cached object answers,
  // even a new idle one, until reload_from_tables forgets it.
  if (auto row = load_state(project_id)) {
    status = stale_locked(*row) ? mark_stale(*row) : std::make_shared<RenderStatus>(std::move(*row));
  } else {
    status = std::make_shared<RenderStatus>();
    status->project_id = project_id;
    status->status = "idle";
  }
  statuses_[project_id] = status;
  return status;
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
  // The status stores payloads as plain nlohmann::json, whose members come out sorted by name.
  // Stored members "bytes", "event", "extra", "render_id", "version" come out as version,
  // render_id, event, bytes, extra.
  static const std::vector<std::string> order = {"version", "render_id", "event",      "node_id", "kind",
                                                 "profile", "outcome",   "reason",     "elapsed_ms", "bytes"};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& key : order)
    if (stored.contains(key)) out[key] = stored[key];
  for (const auto& [key, value] : stored.items())
    if (!out.contains(key)) out[key] = value;
  return out;
}

Runtime::Runtime(queue_runtime::QueueRuntime& queue) : batch_queue_(queue) { restore_queue(); }

StatusPtr Runtime::get_status(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  return get_status_locked(project_id);
}

RenderStatus Runtime::status_snapshot(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  return *get_status_locked(project_id);
}

void Runtime::put_status(const std::string& project_id, StatusPtr status) {
  std::lock_guard lock(mutex_);
  statuses_[project_id] = std::move(status);
}

bool Runtime::clear_status(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  // Reading through get_status_locked first turns a dead "rendering" status into an error, so a
  // render whose child has gone can be cleared, while a live one is refused below.
  auto status = get_status_locked(project_id);
  if (status->status == "rendering") return false;
  // Edits the shared object itself, so streams that follow it see the change. The row is not
  // written here.
  status->status = "idle";
  status->stage.reset();
  status->error.reset();
  status->pid.reset();
  status->progress_lines.clear();
  statuses_[project_id] = status;
  return true;
}

bool Runtime::has_status(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  return statuses_.count(project_id) > 0;
}

void Runtime::enqueue(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  // Counts the stream even when the project is listed already. Two streams on one project give one
  // entry with a count of 2; the first dequeue leaves the entry, the second removes it.
  ++claims_[project_id];
  if (std::find(queue_.begin(), queue_.end(), project_id) != queue_.end()) return;
  queue_.push_back(project_id);
  persist_queue();
}

void Runtime::dequeue(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find(queue_.begin(), queue_.end(), project_id);
  // Stop, the time limit or a reload may have removed the entry before its stream gives it up. The
  // leftover count is dropped so that it cannot add to a later entry.
  if (it == queue_.end()) {
    claims_.erase(project_id);
    return;
  }
  if (--claims_[project_id] > 0) return;  // another stream still waits on this entry
  claims_.erase(project_id);
  restored_at_.erase(project_id);
  queue_.erase(it);
  persist_queue();
}

// Caller holds the mutex.
void Runtime::withdraw_locked(const std::string& project_id) {
  // Counts even when the project is not listed. Waiting requests compare the number they saw with
  // this one, so a single increment reaches all streams that share the entry.
  ++withdrawals_[project_id];
  claims_.erase(project_id);
  restored_at_.erase(project_id);
  auto it = std::find(queue_.begin(), queue_.end(), project_id);
  if (it == queue_.end()) return;
  queue_.erase(it);
  persist_queue();
}

uint64_t Runtime::withdrawals(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  auto it = withdrawals_.find(project_id);
  return it == withdrawals_.end() ? 0 : it->second;
}

int Runtime::claims(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(project_id);
  return it == claims_.end() ? 0 : it->second;
}

int Runtime::queue_position(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  // Expired entries go first, so the position does not count abandoned ones ahead. In a list a, b
  // the project b gets 1 + 1 = 2.
  drop_unclaimed();
  auto it = std::find(queue_.begin(), queue_.end(), project_id);
  return it == queue_.end() ? 0 : static_cast<int>(it - queue_.begin()) + 1;
}

std::optional<std::string> Runtime::queue_head() {
  std::lock_guard lock(mutex_);
  drop_unclaimed();
  if (queue_.empty()) return std::nullopt;
  return queue_.front();
}

std::vector<std::string> Runtime::waiting() {
  std::lock_guard lock(mutex_);
  return queue_;
}

bool Runtime::is_render_active(const std::optional<std::string>& except) {
  if (batch_queue_.running()) return true;
  std::vector<std::string> ids;
  // A failing read of the rows leaves only the renders known to the registry to be checked.
  try {
    ids = rendering_project_ids();
  } catch (const std::exception&) {
  }
  std::lock_guard lock(mutex_);
  // A render between its status and its first row counts too.
  for (const auto& [id, status] : statuses_)
    if (status->status == "rendering" && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  for (const auto& id : ids) {
    if (except && id == *except) continue;
    // Asks for the checked status instead of relying on the row: a row left "rendering" by a dead
    // child is retired here and does not block other projects.
    if (get_status_locked(id)->status == "rendering") return true;
  }
  return false;
}

Turn Runtime::take_turn(const std::string& project_id, bool waiting, uint64_t& withdrawals_seen) {
  Turn turn;
  // Held over the whole look, so Stop, which takes the same gate, cannot fall between the checks
  // and the result. The methods called below take mutex_ themselves, so it must not be held here.
  std::unique_lock gate(start_gate_);
  // A request that saw 0 withdrawals and now finds 1 was stopped while it waited. This comes
  // before the other checks, or a stopped request could still attach or start.
  if (waiting && withdrawals(project_id) != withdrawals_seen) {
    // Stop took the entry off the list already: nothing to dequeue.
    turn.kind = Turn::withdrawn;
    return turn;
  }
  auto current = get_status(project_id);
  // The fields are shared with the drain, so even this one comparison runs under the mutex.
  if (with_status([&] { return current->status == "rendering"; })) {
    gate.unlock();
    if (waiting) dequeue(project_id);
    turn.kind = Turn::attach;
    turn.current = std::move(current);
    return turn;
  }
  const bool my_turn = !waiting || queue_head() == project_id;
  if (my_turn && !is_render_active(project_id)) {
    turn.kind = Turn::start;  // the gate stays held until the child runs
    turn.gate = std::move(gate);
    return turn;
  }
  if (!waiting) {
    // The count is read before the entry is made, and the gate keeps Stop out between the two, so
    // a later difference means this entry was withdrawn.
    withdrawals_seen = withdrawals(project_id);
    enqueue(project_id);
  }
  turn.kind = Turn::wait;
  return turn;
}

RenderStatus Runtime::register_render(const std::string& project_id, const StatusPtr& status,
                                      std::shared_ptr<base::ChildProcess> child, std::shared_ptr<DrainTask> task) {
  // Child, drain and process id appear in one locked step. Without that, a status read could find
  // the process id but no drain and judge the render by its process alone.
  std::lock_guard lock(mutex_);
  status->pid = child->pid();
  processes_[project_id] = std::move(child);
  drain_tasks_[project_id] = std::move(task);
  return *status;
}

void Runtime::abandon_start(const std::string& project_id, const StatusPtr& status, const std::string& error) {
  std::lock_guard lock(mutex_);
  status->status = "error";
  status->error = error;
  status->pid.reset();
  processes_.erase(project_id);
  drain_tasks_.erase(project_id);
}

bool Runtime::child_exited(const std::string& project_id, const std::shared_ptr<base::ChildProcess>& child,
                           const std::shared_ptr<DrainTask>& task, bool ok) {
  std::lock_guard lock(mutex_);
  // Compares the child as well as the key, since cleanup or Stop may have removed it and a newer
  // render of the project may be registered by now.
  if (auto it = processes_.find(project_id); it != processes_.end() && it->second == child) processes_.erase(it);
  // Stop sets cancelled under this same mutex. If it came first, the result is false; if this came
  // first, Stop finds completing set and leaves the render alone.
  const bool complete = ok && !task->cancelled;
  task->completing = complete;
  return complete;
}

void Runtime::drain_finished(const std::string& project_id, const std::shared_ptr<DrainTask>& task) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = drain_tasks_.find(project_id); it != drain_tasks_.end() && it->second == task)
      drain_tasks_.erase(it);
  }
  // Set whether or not the task was still registered, because cleanup_before_render may hold it
  // after taking it off the map.
  task->finished = true;
}

void Runtime::spawn_drain(std::function<void()> drain) { drains_.spawn(std::move(drain)); }

std::shared_ptr<DrainTask> Runtime::adopt_completion(const std::string& project_id, StatusPtr status) {
  auto task = std::make_shared<DrainTask>();
  task->completing = true;
  // Status and task are published together: a "rendering" status seen without its drain would be
  // judged by its process id or age and could be retired.
  std::lock_guard lock(mutex_);
  statuses_[project_id] = std::move(status);
  drain_tasks_[project_id] = task;
  return task;
}

bool Runtime::has_drain_task(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  return drain_tasks_.count(project_id) > 0;
}

void Runtime::attach_child(const std::string& key, std::shared_ptr<base::ChildProcess> child,
                           const StatusPtr& status) {
  std::lock_guard lock(mutex_);
  if (status) status->pid = child->pid();
  processes_[key] = std::move(child);
}

void Runtime::detach_child(const std::string& key, const std::shared_ptr<base::ChildProcess>& child,
                           const StatusPtr& status) {
  std::lock_guard lock(mutex_);
  if (auto it = processes_.find(key); it != processes_.end() && it->second == child) processes_.erase(it);
  // Clears the process id even when another child has taken the key, since it belongs to the
  // status passed in.
  if (status) status->pid.reset();
}

std::shared_ptr<base::ChildProcess> Runtime::child(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(key);
  return it == processes_.end() ? nullptr : it->second;
}

void Runtime::kill_child(const std::string& key) {
  // The shared pointer keeps the child object alive after child() has released the mutex, even if
  // its drain removes it from the map meanwhile.
  if (auto found = child(key)) kill_proc_tree(*found);
}

bool Runtime::has_children() {
  std::lock_guard lock(mutex_);
  return !processes_.empty();
}

void Runtime::reload_from_tables() {
  std::lock_guard lock(mutex_);
  for (auto it = statuses_.begin(); it != statuses_.end();) {
    // Live renders keep their status object because streams and drains hold that very pointer; a
    // new one read from the row would no longer receive their updates.
    const bool live = it->second->status == "rendering" || processes_.count(it->first) > 0;
    it = live ? std::next(it) : statuses_.erase(it);
  }
  // Claim counts stay, as the waiting streams are still there. A restored entry with a count above
  // 0 is treated as claimed at the next look.
  queue_.clear();
  restored_at_.clear();
  restore_queue();
}

std::optional<std::string> stage_after_line(std::string_view line, const std::optional<std::string>& current) {
  if (current == "assemble") return std::nullopt;
  const std::string lower = base::ascii_lower(std::string(line));
  // The words are tried in stage order and a later match overwrites an earlier one, wherever they
  // stand in the line. "Screen ready, voice next" gives "screen".
  std::optional<std::string> stage;
  for (const char* word : {"voice", "screen", "assemble"})
    if (lower.find(word) != std::string::npos) stage = word;
  return stage;
}

fs::path log_path(const fs::path& project_dir) { return project_dir / "render.log"; }

// The folder is unused, which is why some callers pass an empty path; the row is found through the
// status itself.
void save_state(const fs::path& /*project_dir*/, const RenderStatus& s) { save_render_state(s); }

void delete_state(const std::string& project_id) { delete_render_state(project_id); }

bool _render_is_stale(const RenderStatus& status, std::optional<double> now) {
  if (status.status != "rendering") return false;
  // A process id of 0 counts as none, and the age rule below decides instead.
  if (status.pid && *status.pid != 0) {
    // Only a live render child of this engine keeps it: a recycled id now
    // belonging to some other process says the render is gone.
    return !(tessarine_shared::pid_alive(*status.pid) && is_render_child(*status.pid));
  }
  if (status.started_at && *status.started_at != 0.0) {
    const double at = now.value_or(now_seconds());
    // The limit itself is not yet stale: started at 1000, a render without a process id is kept at
    // 1900 and stale at 1901. With no start time either, it is never called stale.
    return at - *status.started_at > _STALE_RENDER_AGE_SECONDS;
  }
  return false;
}

std::vector<std::string> reconcile_stale_render_state() {
  const std::vector<RenderStatus> rendering = rendering_states();
  std::vector<std::string> marked;
  // Goes by the rows alone and knows nothing of registered drains, unlike the check the runtime
  // makes on a status read.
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
  // getpgid returns -1 for a process that has gone, which never equals a positive id, so a
  // vanished process is refused here.
  if (pid <= 0 || getpgid(static_cast<pid_t>(pid)) != static_cast<pid_t>(pid)) return false;
  const auto args = read_args(pid);
  if (args.size() < 2 || args[0] != render_child::render_executable().string() || args[1] != render_child::SOURCE_ENTRYPOINT)
    return false;
  // Another engine on this machine (another data folder) owns its own
  // children: a sweep here must never reach them.
  return started_db_path(pid) == DB_PATH().string();
}

// One round of signals, not reaped here: its drain, which reaps it, sweeps
// its session again once it has ended, so a stop made under the runtime's
// lock never waits for the processes to go.
void kill_proc_tree(base::ChildProcess& child) { child.kill_session(/*until_gone=*/false); }

void kill_pid_tree(std::optional<int64_t> pid) {
  // Process ids are reused, and one kept in a row may now belong to something else, so its
  // identity is checked right before the signal.
  if (!pid || *pid <= 0 || !is_render_child(*pid)) return;
  base::kill_session(static_cast<pid_t>(*pid));
}

std::shared_ptr<base::ChildProcess> Runtime::start_preview(const std::string& project_id, const std::string& scene_id,
                                                           const base::ProcessSpec& spec) {
  const auto key = std::make_pair(project_id, scene_id);
  std::unique_lock lock(mutex_);
  // Looks the key up again after each wait, since the entry may be gone or belong to another
  // waiter. If B and C both wait for A, B may start first; C then finds B's entry, ends it and
  // waits again.
  for (auto it = previews_.find(key); it != previews_.end(); it = previews_.find(key)) {
    // The flag limits the kill to once per preview, however many requests wait for it and however
    // often they wake.
    if (!it->second.replaced) {
      it->second.replaced = true;
      kill_proc_tree(*it->second.child);
    }
    // Waiting releases the mutex, which end_preview needs in order to remove the entry.
    preview_ended_.wait(lock);
  }
  // A throw here leaves no entry behind, so the scene is free for the next request.
  auto child = std::make_shared<base::ChildProcess>(spec);
  previews_[key] = {child, false};
  return child;
}

bool Runtime::preview_replaced(const std::string& project_id, const std::string& scene_id,
                               const std::shared_ptr<base::ChildProcess>& child) {
  std::lock_guard lock(mutex_);
  auto it = previews_.find({project_id, scene_id});
  return it != previews_.end() && it->second.child == child && it->second.replaced;
}

void Runtime::end_preview(const std::string& project_id, const std::string& scene_id,
                          const std::shared_ptr<base::ChildProcess>& child) {
  {
    std::lock_guard lock(mutex_);
    auto it = previews_.find({project_id, scene_id});
    // Only the child still registered may remove the entry, so a repeated or late call cannot drop
    // a newer preview.
    if (it == previews_.end() || it->second.child != child) return;
    previews_.erase(it);
  }
  // Previews of all scenes wait on this one condition, so waking a single waiter could pick one
  // for another scene and leave the right one asleep.
  preview_ended_.notify_all();
}

std::vector<int64_t> Runtime::sweep_orphan_renders() {
  std::set<int64_t> owned;
  {
    // The ids are copied so that the slow walk through /proc runs without the mutex. A child
    // started after the copy is spared by the parent check below.
    std::lock_guard lock(mutex_);
    for (const auto& [key, child] : processes_) owned.insert(child->pid());
    for (const auto& [key, preview] : previews_) owned.insert(preview.child->pid());
    for (const auto& [id, status] : statuses_)
      if (status->status == "rendering" && status->pid) owned.insert(*status->pid);
  }
  std::vector<int64_t> killed;
  std::error_code ec;
  // If /proc cannot be opened, the iterator is already at its end and nothing is signalled.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes; others, such as "self", are passed over.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int64_t pid = std::stoll(name);
    if (pid == getpid() || owned.count(pid)) continue;
    // A child of this very process is this engine's, however far its
    // registration has got (a render child between its start and its
    // registration): only one whose engine has gone was left to no one.
    if (tessarine_shared::process_parent(pid) == static_cast<long long>(getpid()) || !is_render_child(pid)) continue;
    base::kill_session(static_cast<pid_t>(pid));
    killed.push_back(pid);
  }
  return killed;
}

CompletingScope::CompletingScope(Runtime& runtime, std::string project_id)
    : runtime_(runtime), project_id_(std::move(project_id)), task_(std::make_shared<DrainTask>()) {
  // Set before the task is published, so a Stop can never find it registered but still open to
  // cancelling.
  task_->completing = true;
  std::lock_guard lock(runtime_.mutex_);
  // Leaves a drain that is already registered in place. The destructor's drain_finished compares
  // the task and so removes only this scope's own.
  runtime_.drain_tasks_.try_emplace(project_id_, task_);
}

// Takes the runtime's mutex, so a scope must not end inside with_status, and the runtime must
// outlive it.
CompletingScope::~CompletingScope() { runtime_.drain_finished(project_id_, task_); }

void Runtime::cleanup_before_render(const std::string& project_id) {
  std::shared_ptr<base::ChildProcess> child;
  std::shared_ptr<DrainTask> drain;
  {
    std::lock_guard lock(mutex_);
    if (auto it = processes_.find(project_id); it != processes_.end()) {
      child = it->second;
      // Taken off the map before the kill, so the old drain's late child_exited finds nothing of
      // its own and leaves a newer child registered.
      processes_.erase(it);
    }
    if (auto it = drain_tasks_.find(project_id); it != drain_tasks_.end()) {
      drain = it->second;
      drain_tasks_.erase(it);
    }
  }
  if (child) kill_proc_tree(*child);
  if (drain && !drain->finished) drain->cancelled = true;
  sweep_orphan_renders();
}

StopResult Runtime::stop(const std::string& project_id) {
  StopResult result;
  // Under the runtime's lock with the kill of this engine's child: a status
  // read in between would otherwise find the child gone and call it stale.
  auto cancel = [&] {
    result.pid = result.status->pid;
    result.status->status = "error";
    result.status->error = CANCELLED_TEXT;
    result.status->pid.reset();
    statuses_[project_id] = result.status;
    result.snapshot = *result.status;
  };
  std::lock_guard gate(start_gate_);
  std::lock_guard lock(mutex_);
  // Comes before the completion check, so waiting streams are withdrawn even when the render
  // itself is left to finish.
  withdraw_locked(project_id);
  if (auto it = drain_tasks_.find(project_id); it != drain_tasks_.end()) {
    // Its child has finished well and its take is being archived: there is
    // nothing left to stop, and cutting the completion short would lose the
    // take.
    if (it->second->completing) {
      result.completing = true;
      // The status pointer is still null on this path, so callers must look at completing before
      // they use it.
      return result;
    }
    // The drain sees the flag at its next poll and skips the completion.
    it->second->cancelled = true;
    drain_tasks_.erase(it);
  }
  if (auto it = processes_.find(project_id); it != processes_.end()) {
    kill_proc_tree(*it->second);
    processes_.erase(it);
  }
  // The registry entry is used unchecked: its drain and child were just removed, so
  // get_status_locked could call it stale and write a row that gives the wrong reason.
  auto it = statuses_.find(project_id);
  // Else a render of an earlier engine process, from its row.
  result.status = it != statuses_.end() ? it->second : get_status_locked(project_id);
  cancel();
  return result;
}

void Runtime::stop_renders() {
  std::vector<pid_t> children;
  std::vector<RenderStatus> stopped;
  {
    std::lock_guard lock(mutex_);
    for (auto& [project_id, task] : drain_tasks_) {
      if (task->completing) continue;
      // The task stays registered, because its drain still needs the map entry until it calls
      // drain_finished itself.
      task->cancelled = true;
      // The next start finds the child gone; it should say who ended it.
      if (auto it = statuses_.find(project_id); it != statuses_.end() && it->second->status == "rendering") {
        // The status stays "rendering" and only gains a reason, which mark_stale keeps when the
        // next start retires the render.
        it->second->error = kEngineStoppedText;
        stopped.push_back(*it->second);
      }
    }
    // Renders whose completion has begun are normally absent here, as child_exited removes the
    // child in the same locked step that sets completing.
    for (auto& [project_id, child] : processes_) children.push_back(child->pid());
    for (auto& [key, preview] : previews_) children.push_back(preview.child->pid());
  }
  // Saved from copies after the mutex is released, and before the children are ended, so the
  // reason is already in the row when they go.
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
  // Must run without the mutex: the drains take it in child_exited and drain_finished, and joining
  // them while holding it would never return.
  drains_.join_all();
}

}  // namespace server::render_runtime
