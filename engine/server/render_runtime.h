#pragma once
// The interactive renders of this engine process: each project's status, its
// render child and the drain that reads it, the wait list of the
// single-render rule and its durable copy, the staleness rule that retires a
// render whose child has gone, and the kills. Streams, drains, the batch run
// and the plain routes all reach these through one mutex; a status object is
// shared (streams follow the very object a drain updates), so its fields are
// read and written only under that mutex.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/thread_group.h"
#include "server/models/render_state.h"

namespace server::render_runtime {

namespace fs = std::filesystem;
using models::RenderStatus;
using StatusPtr = std::shared_ptr<RenderStatus>;

inline constexpr double _STALE_RENDER_AGE_SECONDS = 900.0;
// A wait-list entry restored at start-up that no stream claims within this
// time is dropped, so an abandoned entry cannot hold the head for ever.
inline constexpr double UNCLAIMED_ENTRY_SECONDS = 30.0;
inline constexpr const char* CANCELLED_TEXT = "Cancelled by user";
inline constexpr const char* STALE_TEXT = "Render process is no longer running (stale state, likely killed/OOM)";

// Stage of a render whose child has finished well and whose completion
// (thumbnail, archive, output checks, takes) runs; the row keeps it, so an
// engine stopped meanwhile completes the render at its next start.
inline constexpr const char* FINALIZING_STAGE = "finalizing";

// One running drain: the thread that reads a child's output to its end and
// completes the render. It outlives the stream that started it and runs on
// Runtime::drains. `completing`
// is set, under the runtime's mutex, once the completion has begun: from
// then on Stop leaves the render to finish.
struct DrainTask {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> completing{false};
  std::atomic<bool> finished{false};
};

class Runtime {
 public:
  std::mutex mutex;
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex); }

  // Held by a request from its "start, attach or wait?" test until its child
  // is registered, and by Stop: two requests for one project cannot both
  // start, and a Stop never falls between a render's status and its child.
  // Taken before `mutex`, never while holding it.
  std::mutex start_gate;

  std::map<std::string, StatusPtr> statuses;
  std::map<std::string, std::shared_ptr<base::ChildProcess>> processes;
  std::map<std::string, std::shared_ptr<DrainTask>> drain_tasks;
  std::vector<std::string> queue;

  // Per wait-list entry: how many waiting streams hold it, and for an entry
  // restored at start-up the engine time it was restored.
  std::map<std::string, int> claims;
  std::map<std::string, double> restored_at;
  // How often Stop withdrew each project from the wait list: a waiting
  // request that sees the count move was stopped.
  std::map<std::string, uint64_t> withdrawals;

  // The threads of the drains (DrainTask), joined by stop_renders.
  base::ThreadGroup drains;
};

// The runtime the engine's services hold (base::Held) while they live, else
// the process's own, made on first use.
Runtime& runtime();

// A runtime whose wait list is read from `render_wait_queue` (a failing read
// gives an empty list).
std::shared_ptr<Runtime> new_runtime();

// The version-1 render-event payload: "version", "render_id", "event", then
// each of the rest that is present (0 and "" count), in this order.
nlohmann::ordered_json structured_render_event(const std::string& render_id, const std::string& event,
                                               const std::optional<std::string>& node_id = std::nullopt,
                                               const std::optional<std::string>& kind = std::nullopt,
                                               const std::optional<std::string>& profile = std::nullopt,
                                               const std::optional<std::string>& outcome = std::nullopt,
                                               const std::optional<std::string>& reason = std::nullopt,
                                               const std::optional<int64_t>& elapsed_ms = std::nullopt,
                                               const std::optional<int64_t>& bytes = std::nullopt);

// A payload as the status keeps it (its members sorted) in the payload's own
// member order again, with any further members after those, in their order.
nlohmann::ordered_json payload_in_order(const nlohmann::json& stored);

// Wait list. enqueue appends the project (persisting) unless it is listed, and
// counts one more waiting stream on its entry; dequeue counts one fewer and
// removes (persisting) the entry with its last stream. Neither writes when the
// list does not change. Database failures propagate; the list in memory has
// changed already.
void enqueue(const std::string& project_id);
void dequeue(const std::string& project_id);
// Stop of a waiting render: removes the project's entry, whatever streams
// hold it (persisting), and counts one more withdrawal. Caller holds neither
// lock.
void withdraw(const std::string& project_id);
uint64_t withdrawals(const std::string& project_id);
// 1-based place, 0 when not listed. Both first drop restored entries that no
// stream claimed in time.
int queue_position(const std::string& project_id);
std::optional<std::string> queue_head();

// True while the batch queue runs a batch, or while another project than
// `except` reads "rendering" through get_status.
bool is_render_active(const std::optional<std::string>& except = std::nullopt);

// "render.log" in the project folder.
fs::path log_path(const fs::path& project_dir);

// Rows of `render_state`: insert-or-replace and delete, each one transaction;
// failures propagate.
void save_state(const fs::path& project_dir, const RenderStatus& status);
void delete_state(const std::string& project_id);

// Whether a "rendering" status has ended without its completion: not while
// this process drains it; with a process id when that process is not a live
// render child of this engine; without one when it started more than 900 s
// before `now` (epoch seconds; the engine clock by default).
bool _render_is_stale(const RenderStatus& status, std::optional<double> now = std::nullopt);

// The project's current status, never null: the registry's, else the row's,
// else a new "idle" one (no row written). A stale status is replaced by an
// "error" copy (its own error, else STALE_TEXT; no process id), saved as the
// row.
StatusPtr get_status(const std::string& project_id);

// Forgets every status of a project that does not render now and reads the
// wait list again from `render_wait_queue`: the rows, replaced underneath by
// a restore, are the truth again.
void reload_from_tables();

// Marks every stale "rendering" row; the ids of the marked projects in row
// order. A row whose render child is alive stays "rendering", and so does a
// render left in FINALIZING_STAGE, whose completion the start-up resumes.
std::vector<std::string> reconcile_stale_render_state();

// Whether `pid` leads a process group whose command line is this engine's
// executable with render_child::SOURCE_ENTRYPOINT and that was started against this engine's
// database (QUORVANE_DB_PATH): the only processes the kills may reach.
bool is_render_child(int64_t pid);

// SIGKILL to the child's group unless its exit is known; a child that has
// gone is no error.
void kill_proc_tree(base::ChildProcess& child);
// SIGKILL to the group led by `pid` when it is a render child of this engine;
// nothing for nullopt or 0.
void kill_pid_tree(std::optional<int64_t> pid);

// Kills every render child of this engine that no registered render owns.
// Returns the process ids it signalled.
std::vector<int64_t> sweep_orphan_renders();

// For its lifetime, registers a completing drain for a render whose
// completion runs outside an interactive drain (a batch job's): status reads
// do not retire the exited child's render as stale meanwhile, and Stop leaves
// it to finish.
class CompletingScope {
 public:
  explicit CompletingScope(std::string project_id);
  ~CompletingScope();
  CompletingScope(const CompletingScope&) = delete;
  CompletingScope& operator=(const CompletingScope&) = delete;

 private:
  std::string project_id_;
  std::shared_ptr<DrainTask> task_;
};

// Kills and forgets the project's registered child, cancels its drain, then
// sweeps.
void cleanup_before_render(const std::string& project_id);

// The engine's stop: every drain whose completion has not begun is cancelled,
// so its row is left "rendering" for the next start to reconcile (a
// completion that has begun runs to its end), and every registered child
// ends with its whole tree. Returns once every drain has been joined.
void stop_renders();

}  // namespace server::render_runtime
