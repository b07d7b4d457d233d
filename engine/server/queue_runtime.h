#pragma once
// The batch queue's state in this engine process and its durable copy. The
// object in memory is the truth while the engine runs; `render_jobs` (with
// its items) and `render_queue_settings` are written whole by save() and
// read back by load() at start-up. The object's state is its own: each
// method is one step under its mutex, so a check, a change and the save
// after it cannot be split by another caller.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "server/daily_trigger.h"
#include "server/render_leases.h"

namespace server::queue_runtime {

// A queue entry: {"id", "type", then the fields of its type}, in that order.
using Job = nlohmann::ordered_json;

// The entry types, in this order.
inline const std::vector<std::string> JOB_TYPES = {"project", "music", "pip", "pip_batch"};

// A new entry with a fresh id (32 lower-case hex digits of a random UUID),
// `type` and the members of `fields` (an object) in their order.
Job new_job(const std::string& type, const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());

// The entry as the queue keeps it, or nullopt. A bare text becomes a
// "project" entry with a fresh id; an object keeps its non-empty "id" (as
// text), else gets a fresh one, and is rebuilt with exactly its type's
// fields as texts ("pip_batch": its non-empty effect ids, at least one). Any
// other value, an unknown type or a missing or empty field gives nullopt.
std::optional<Job> normalize_job(const nlohmann::ordered_json& entry);

// The id of the daily batch job in the scheduler.
inline constexpr const char* BATCH_JOB_ID = "batch_render";
inline constexpr const char* SCHEDULE_FORMAT_TEXT = "at must be HH:MM format";

// (hour, minute) of "H:M" (blanks around each number allowed; hour 0-23,
// minute 0-59). Throws base::ValueError SCHEDULE_FORMAT_TEXT otherwise.
std::pair<int, int> parse_schedule_time(const std::string& text);

// One look at the queue, copied under its mutex.
struct Snapshot {
  std::vector<Job> entries;                    // in order
  std::map<std::string, std::string> results;  // entry id -> "done" or "error"
  std::optional<std::string> scheduled_at;     // daily start time as sent ("HH:MM")
  bool running = false;
  std::optional<std::string> current_id;
};

// What a batch's progress stream reads in one look: the log lines from
// `from` on, where they start, and the run's state.
struct Progress {
  std::vector<std::string> lines;
  // The position of the first of `lines`: 0 when the log holds fewer lines
  // than were asked to be skipped (a new batch cleared it).
  size_t from = 0;
  size_t logged = 0;  // lines in the whole log
  bool running = false;
  std::optional<std::string> current_id;
  size_t length = 0;  // entries listed
};

// The answer to a claim of the batch run (QueueRuntime::claim_run).
struct Claim {
  enum Outcome { claimed, running, empty, render_active };
  Outcome outcome = claimed;
  size_t length = 0;  // entries listed when it was decided
};

// Where a batch stands as it reaches an entry (QueueRuntime::begin_entry).
enum class EntryTurn { go, stop, removed };

// What an entry's attempt held when it was closed (QueueRuntime::close_attempt).
struct ClosedAttempt {
  std::optional<std::string> attempt_id;
  std::optional<LeaseRequest> lease;
};

// The outcome of QueueRuntime::reset_result.
enum class ResetOutcome { reset, not_found, rendering };

class QueueRuntime {
 public:
  QueueRuntime() = default;
  QueueRuntime(const QueueRuntime&) = delete;
  QueueRuntime& operator=(const QueueRuntime&) = delete;

  Snapshot snapshot();
  Progress progress(size_t from);
  // Whether a batch runs, whether it was asked to stop, and whether the
  // entry is listed.
  bool running();
  bool stop_requested();
  bool contains(const std::string& entry_id);
  // A copy of the listed entry (the last with that id), or nullopt.
  std::optional<Job> entry(const std::string& entry_id);

  // Appends a "project" entry for each of `project_ids` that no "project"
  // entry of the list names yet (one added here counts), then `entries`, and
  // saves once. Throws what save() throws; the list in memory has changed.
  void add(const std::vector<std::string>& project_ids, const std::vector<Job>& entries = {});
  // Puts the entries named by `entry_ids` first, in that order (unknown and
  // repeated ids ignored), the others after them in their order, and saves.
  // With no entry ids, each of `project_ids` names its first "project" entry.
  void reorder(std::vector<std::string> entry_ids, const std::vector<std::string>& project_ids = {});
  // Takes the entry off the list with its result and saves; false (nothing
  // saved) when it is not listed.
  bool remove(const std::string& entry_id);
  // Empties the list and the results and saves; false (nothing changed)
  // while a batch runs.
  bool clear();
  // Forgets the entry's result so that the next batch renders it again:
  // not_found and rendering change nothing; otherwise the result goes,
  // `prepare` runs with the entry and the queue is saved, all in one step
  // under the mutex. What `prepare` throws propagates, the queue unsaved.
  ResetOutcome reset_result(const std::string& entry_id, const std::function<void(const Job&)>& prepare);
  // The entry's result, when it is still listed.
  void set_result(const std::string& entry_id, const std::string& result);

  // Stores the start time as sent, saves, and arms BATCH_JOB_ID at
  // hour:minute with `job`. Throws what save() throws, nothing armed.
  void set_schedule(const std::string& at, int hour, int minute, std::function<void()> job);
  // No stored start time (saved) and the daily job disarmed.
  void cancel_schedule();

  // The claim of a batch run: refused while one runs, when `need_entries`
  // and the list is empty, or while `render_active()` says an interactive
  // render is active. `render_active` is asked under this mutex: a caller
  // holding the render runtime's lock never waits for this one, so that
  // lock comes after it. A claimed run has no stop request and an empty log.
  Claim claim_run(const std::function<bool()>& render_active, bool need_entries = true);
  // The list a claimed run goes through, saved first and copied in the same
  // step; a failing save is logged and the run goes on.
  std::vector<Job> run_list();
  // The batch reaches the entry: stop when a stop was asked for, removed
  // when the entry left the list, else it becomes the current entry.
  EntryTurn begin_entry(const std::string& entry_id);
  // Appends a line to the batch log.
  void log(const std::string& line);
  // Asks a running batch to stop; false (nothing asked) when none runs.
  // `current` is the entry it runs now.
  bool request_stop(std::optional<std::string>* current = nullptr);
  // The run's end, whichever way it ends: no current entry, no run, no stop
  // request, then the queue is saved. Throws what save() throws; the flags
  // are cleared first.
  void end_run();

  // The open attempts: each entry's attempt id, the job lease it took and
  // the node ids its cache plan found cached.
  std::optional<std::string> attempt_of(const std::string& entry_id);
  // The entry's open attempt with whether its plan counted `node_id` as
  // cached.
  std::optional<std::pair<std::string, bool>> attempt_with_node(const std::string& entry_id,
                                                                const std::string& node_id);
  std::optional<LeaseRequest> lease_of(const std::string& entry_id);
  // Records the entry's new attempt; its planned cached nodes start empty.
  void open_attempt(const std::string& entry_id, const std::string& attempt_id,
                    const std::optional<LeaseRequest>& lease);
  void set_planned_cached(const std::string& entry_id, std::set<std::string> node_ids);
  // Forgets the entry's attempt, lease and planned nodes; the attempt and
  // lease it had.
  ClosedAttempt close_attempt(const std::string& entry_id);

  // Writes the queue in one transaction: entries that do not normalise leave
  // the list, rows of entries no longer queued go (with their items,
  // attempts, metrics, events and artifacts), every entry is inserted or
  // updated at its position with its status, the schedule row is written and
  // the legacy `queue_state` row deleted. Throws on any failure, leaving the
  // tables unchanged.
  void save();

  // Reads the queue back: from `render_jobs` and the schedule row when either
  // holds anything (unreadable rows skipped), else once from the legacy
  // `queue_state` row, which is then saved in the new form and deleted (a
  // failed import leaves an empty queue, no schedule and the legacy row).
  // Otherwise nothing changes. Throws when the tables cannot be read.
  void load();

  // Reads the list, the results and the start time again after the tables
  // were replaced underneath (a restore): they become what the tables hold,
  // empty when the tables hold nothing, and the daily job is re-armed with
  // the job start-up was given, or disarmed. Call only while no batch runs.
  void reload();

  // What start-up does before any request is served: load(), then no run,
  // no current entry, no stop request and no log lines; the scheduler runs,
  // and a stored start time arms `batch_job` daily (one that does not parse
  // is logged as a warning and arms nothing).
  void startup(std::function<void()> batch_job = {});
  // Stops the scheduler and joins a daily batch that runs; whoever calls it
  // asks that batch to stop first (request_stop, its child ended).
  void shutdown();

  void ensure_scheduler_started();
  // Arms BATCH_JOB_ID at hour:minute in the local UTC offset in force now,
  // replacing any earlier arming.
  void schedule_batch_job(int hour, int minute, std::function<void()> job);
  // The daily trigger, to read (it guards itself).
  const DailyTrigger& scheduler() const { return scheduler_; }

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;
  Lock lock() { return Lock(mutex_); }
  // Arms the stored start time with `batch_job_`; a text that does not
  // parse is logged and arms nothing.
  void arm_stored_schedule();
  bool contains_locked(const std::string& entry_id) const;

  // Held by every method that reads or changes the members below; a method
  // may call another (save() from add(), say) while holding it.
  std::recursive_mutex mutex_;

  std::vector<Job> queue_;                      // ordered pending and running entries
  std::map<std::string, std::string> results_;  // entry id -> "done" or "error"
  std::optional<std::string> scheduled_at_;     // daily start time as sent ("HH:MM")
  bool running_ = false;
  std::optional<std::string> current_id_;
  bool stop_requested_ = false;
  std::vector<std::string> log_lines_;

  std::map<std::string, std::string> attempts_;
  std::map<std::string, LeaseRequest> lease_requests_;
  std::map<std::string, std::set<std::string>> planned_cached_nodes_;

  // Owns the daily job BATCH_JOB_ID.
  DailyTrigger scheduler_;
  std::function<void()> batch_job_;
};

// Whether the render-jobs table holds an entry with that id.
bool job_exists(const std::string& id);

}  // namespace server::queue_runtime
