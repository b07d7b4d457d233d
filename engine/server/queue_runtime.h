#pragma once
// The batch queue's state in this engine process and its durable copy. The
// object in memory is the truth while the engine runs; `render_jobs` (with
// its items) and `render_queue_settings` are written whole by save() and
// read back by load() at start-up. Every reader or writer of the object
// holds its mutex, so a check, a change and the save after it are one step.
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

class QueueRuntime {
 public:
  // Held by every caller that reads or changes the members below; save() and
  // load() take it themselves, so a holder may call them.
  std::recursive_mutex mutex;
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex); }

  std::vector<Job> queue;                    // ordered pending and running entries
  std::map<std::string, std::string> results;  // entry id -> "done" or "error"
  std::optional<std::string> scheduled_at;   // daily start time as sent ("HH:MM")
  bool running = false;
  std::optional<std::string> current_id;
  bool stop_requested = false;
  std::vector<std::string> log_lines;

  // The open attempt of each entry that has one, the job lease it took and
  // the node ids its cache plan found cached.
  std::map<std::string, std::string> attempts;
  std::map<std::string, LeaseRequest> lease_requests;
  std::map<std::string, std::set<std::string>> planned_cached_nodes;

  // Owns the daily job BATCH_JOB_ID.
  DailyTrigger scheduler;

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
  // asks that batch to stop first (stop_requested, its child ended).
  void shutdown();

  void ensure_scheduler_started();
  // Arms BATCH_JOB_ID at hour:minute in the local UTC offset in force now,
  // replacing any earlier arming.
  void schedule_batch_job(int hour, int minute, std::function<void()> job);

 private:
  // Arms the stored start time with `batch_job_`; a text that does not
  // parse is logged and arms nothing.
  void arm_stored_schedule();
  std::function<void()> batch_job_;
};

// Whether the render-jobs table holds an entry with that id.
bool job_exists(const std::string& id);

}  // namespace server::queue_runtime
