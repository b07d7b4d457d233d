#pragma once
// The interactive renders of this engine process: each project's status, its
// render child and the drain that reads it, the wait list of the
// single-render rule and its durable copy, the staleness rule that retires a
// render whose child has gone, and the kills. Streams, drains, the batch run
// and the plain routes all reach these through one mutex; a status object is
// shared (streams follow the very object a drain updates), so its fields are
// read and written only under that mutex.
#include <atomic>
#include <condition_variable>
#include <functional>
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
#include "server/queue_runtime.h"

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
// the runtime's drains. `completing`
// is set, under the runtime's mutex, once the completion has begun: from
// then on Stop leaves the render to finish.
struct DrainTask {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> completing{false};
  std::atomic<bool> finished{false};
};

// What the stop of one project found (Runtime::stop).
struct StopResult {
  // The render's child has finished well and its completion runs: nothing
  // was stopped.
  bool completing = false;
  // The status now cancelled and its copy, and the process id it had (a
  // child of an earlier engine process is killed by the caller).
  StatusPtr status;
  RenderStatus snapshot;
  std::optional<int64_t> pid;
};

// One look at a project's turn under the single-render rule (take_turn).
struct Turn {
  enum Kind { withdrawn, attach, start, wait };
  Kind kind = wait;
  // attach: the running render to follow.
  StatusPtr current;
  // start: the start gate, held until the child is registered (or the start
  // abandoned); the caller releases it.
  std::unique_lock<std::mutex> gate;
};

class Runtime {
 public:
  // `queue` is the batch queue of the same engine: while it runs a batch no
  // interactive render starts. The wait list is read from
  // `render_wait_queue` (a failing read gives an empty list).
  explicit Runtime(queue_runtime::QueueRuntime& queue);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f` under the runtime's mutex: the one way a shared status's fields
  // are read or written. `f` must not call back into the runtime.
  template <class F>
  decltype(auto) with_status(F&& f) {
    std::lock_guard lock(mutex_);
    return f();
  }

  // The project's current status, never null: the registry's, else the
  // row's, else a new "idle" one (no row written). A stale status is
  // replaced by an "error" copy (its own error, else STALE_TEXT; no process
  // id), saved as the row.
  StatusPtr get_status(const std::string& project_id);
  // get_status's fields, copied under the mutex.
  RenderStatus status_snapshot(const std::string& project_id);
  // Makes `status` the project's status.
  void put_status(const std::string& project_id, StatusPtr status);
  // Clears the project's status to "idle" without stage, error, process id
  // or lines; false (nothing changed) while it renders.
  bool clear_status(const std::string& project_id);
  // Whether the registry holds a status for the project.
  bool has_status(const std::string& project_id);

  // Wait list. enqueue appends the project (persisting) unless it is listed,
  // and counts one more waiting stream on its entry; dequeue counts one
  // fewer and removes (persisting) the entry with its last stream. Neither
  // writes when the list does not change. Database failures propagate; the
  // list in memory has changed already.
  void enqueue(const std::string& project_id);
  void dequeue(const std::string& project_id);
  uint64_t withdrawals(const std::string& project_id);
  // How many waiting streams hold the project's entry.
  int claims(const std::string& project_id);
  // 1-based place, 0 when not listed. Both first drop restored entries that
  // no stream claimed in time.
  int queue_position(const std::string& project_id);
  std::optional<std::string> queue_head();
  // The wait list in order.
  std::vector<std::string> waiting();

  // True while the batch queue runs a batch, or while another project than
  // `except` reads "rendering" through get_status.
  bool is_render_active(const std::optional<std::string>& except = std::nullopt);

  // Start, attach or wait: one look under the start gate for a request that
  // would start `project_id`, strictly first in, first out once anyone
  // waits. `waiting` says whether the request holds a wait-list entry, and
  // `withdrawals_seen` is the count it saw when it took it. withdrawn: Stop
  // took the entry off the list meanwhile; attach: the project renders
  // already (the request's entry is given up); start: its turn, with the
  // gate held; wait: it waits on the list (taking an entry when it had none,
  // `withdrawals_seen` then set).
  Turn take_turn(const std::string& project_id, bool waiting, uint64_t& withdrawals_seen);

  // The registration of a started render: its child and drain, and the
  // child's process id in its status. The status's copy.
  RenderStatus register_render(const std::string& project_id, const StatusPtr& status,
                               std::shared_ptr<base::ChildProcess> child, std::shared_ptr<DrainTask> task);
  // A start that failed: the status ends "error" with `error`, no process
  // id, and no child or drain of the project stays registered.
  void abandon_start(const std::string& project_id, const StatusPtr& status, const std::string& error);

  // A drain's child has exited: it leaves the registry, and the completion
  // runs (true) unless the drain was cancelled or failed (`ok` false).
  // Decided under the lock Stop takes: either Stop cancelled the render
  // first, or the completion runs to its end.
  bool child_exited(const std::string& project_id, const std::shared_ptr<base::ChildProcess>& child,
                    const std::shared_ptr<DrainTask>& task, bool ok);
  // A drain has ended: its task leaves the registry and reads finished.
  void drain_finished(const std::string& project_id, const std::shared_ptr<DrainTask>& task);
  // Runs `drain` on a thread of the drains, which stop_renders joins.
  void spawn_drain(std::function<void()> drain);
  // A completion resumed at start-up: `status` becomes the project's, with a
  // completing drain task, which the caller's drain ends (drain_finished).
  std::shared_ptr<DrainTask> adopt_completion(const std::string& project_id, StatusPtr status);
  // Whether a drain of the project is registered.
  bool has_drain_task(const std::string& project_id);

  // A batch entry's child, registered under `key` (the entry id) so that
  // the stops reach it, with its process id in `status` when there is one;
  // detach_child forgets it (when it is still the one registered) and
  // clears the process id.
  void attach_child(const std::string& key, std::shared_ptr<base::ChildProcess> child, const StatusPtr& status);
  void detach_child(const std::string& key, const std::shared_ptr<base::ChildProcess>& child,
                    const StatusPtr& status);
  // Kills the tree of the child registered under `key`, if any.
  void kill_child(const std::string& key);
  // The child registered under `key`, or nullptr.
  std::shared_ptr<base::ChildProcess> child(const std::string& key);
  // Whether any child is registered.
  bool has_children();

  // Forgets every status of a project that does not render now and reads
  // the wait list again from `render_wait_queue`: the rows, replaced
  // underneath by a restore, are the truth again.
  void reload_from_tables();

  // Scene previews, at most one per scene of a project. start_preview ends
  // a preview of the same scene that still runs, with its whole tree, and
  // waits until its stream has let it go (end_preview), so two previews
  // never write one folder; then starts `spec` and keeps the child until
  // end_preview. Throws what starting the child throws.
  std::shared_ptr<base::ChildProcess> start_preview(const std::string& project_id, const std::string& scene_id,
                                                    const base::ProcessSpec& spec);
  // Whether a later preview of the scene ended the preview `child`.
  bool preview_replaced(const std::string& project_id, const std::string& scene_id,
                        const std::shared_ptr<base::ChildProcess>& child);
  // The preview `child` has ended and been reaped: it is forgotten, and a
  // preview waiting to replace it starts.
  void end_preview(const std::string& project_id, const std::string& scene_id,
                   const std::shared_ptr<base::ChildProcess>& child);

  // Kills every render child of this engine's database whose engine is
  // gone: one that this engine process did not start (one engine serves a
  // data folder) and that no registered render owns. Returns the process ids
  // it signalled.
  std::vector<int64_t> sweep_orphan_renders();

  // Kills and forgets the project's registered child, cancels its drain,
  // then sweeps.
  void cleanup_before_render(const std::string& project_id);

  // Stop of one project, under the start gate: a render between its status
  // and its child is either not started yet (and never starts) or already
  // has its child. The project leaves the wait list, whatever streams hold
  // its entry (one more withdrawal); unless its completion runs, its drain
  // is cancelled, its child killed and its status (the row's, for a render
  // of an earlier engine process) "error" CANCELLED_TEXT without process
  // id. Writing the row is the caller's.
  StopResult stop(const std::string& project_id);

  // The engine's stop: every drain whose completion has not begun is
  // cancelled, so its row is left "rendering" for the next start to
  // reconcile (a completion that has begun runs to its end), and every
  // registered child, scene previews included, ends with its whole tree.
  // Returns once every drain has been joined.
  void stop_renders();

 private:
  friend class CompletingScope;

  void restore_queue();
  void persist_queue();
  void drop_unclaimed();
  bool has_drain(const std::string& project_id) const;
  bool stale_locked(const RenderStatus& status) const;
  StatusPtr get_status_locked(const std::string& project_id);
  void withdraw_locked(const std::string& project_id);

  queue_runtime::QueueRuntime& batch_queue_;
  std::mutex mutex_;
  // Held by a request from its "start, attach or wait?" look until its
  // child is registered, and by Stop: two requests for one project cannot
  // both start, and a Stop never falls between a render's status and its
  // child. Taken before `mutex_`, never while holding it.
  std::mutex start_gate_;

  std::map<std::string, StatusPtr> statuses_;
  std::map<std::string, std::shared_ptr<base::ChildProcess>> processes_;
  std::map<std::string, std::shared_ptr<DrainTask>> drain_tasks_;
  std::vector<std::string> queue_;

  // The running scene previews by (project, scene); `replaced` once a later
  // preview of the scene has ended it. end_preview wakes the previews that
  // wait to replace one.
  struct Preview {
    std::shared_ptr<base::ChildProcess> child;
    bool replaced = false;
  };
  std::map<std::pair<std::string, std::string>, Preview> previews_;
  std::condition_variable preview_ended_;

  // Per wait-list entry: how many waiting streams hold it, and for an entry
  // restored at start-up the engine time it was restored.
  std::map<std::string, int> claims_;
  std::map<std::string, double> restored_at_;
  // How often Stop withdrew each project from the wait list: a waiting
  // request that sees the count move was stopped.
  std::map<std::string, uint64_t> withdrawals_;

  // The threads of the drains (DrainTask), joined by stop_renders.
  base::ThreadGroup drains_;
};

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

// The stage a render's console line moves it to from `current`, or nullopt:
// the last of "voice", "screen" and "assemble" that the line names in any
// letter case. Assembly is a render's last stage: once there, a line that
// names an earlier one (a voice-over clip composited into the master, while
// the captions burn next) names what the stage works on, and the stage stays.
std::optional<std::string> stage_after_line(std::string_view line, const std::optional<std::string>& current);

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

// Marks every stale "rendering" row; the ids of the marked projects in row
// order. A row whose render child is alive stays "rendering", and so does a
// render left in FINALIZING_STAGE, whose completion the start-up resumes.
std::vector<std::string> reconcile_stale_render_state();

// Whether `pid` leads a process group whose command line is this engine's
// executable with render_child::SOURCE_ENTRYPOINT and that was started against this engine's
// database (QUORVANE_DB_PATH): the only processes the kills may reach.
bool is_render_child(int64_t pid);

// SIGKILL to the child's session (base::kill_session: its tools, those in
// process groups of their own too) unless it has been reaped, without
// waiting for them to go: whoever reaps the child sweeps the session again
// (rendering::wait_render_child). A child that has gone is no error.
void kill_proc_tree(base::ChildProcess& child);
// SIGKILL to the session led by `pid` when it is a render child of this
// engine; nothing for nullopt or 0.
void kill_pid_tree(std::optional<int64_t> pid);

// For its lifetime, registers a completing drain for a render whose
// completion runs outside an interactive drain (a batch job's): status reads
// do not retire the exited child's render as stale meanwhile, and Stop leaves
// it to finish.
class CompletingScope {
 public:
  CompletingScope(Runtime& runtime, std::string project_id);
  ~CompletingScope();
  CompletingScope(const CompletingScope&) = delete;
  CompletingScope& operator=(const CompletingScope&) = delete;

 private:
  Runtime& runtime_;
  std::string project_id_;
  std::shared_ptr<DrainTask> task_;
};

}  // namespace server::render_runtime
