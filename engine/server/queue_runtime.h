#pragma once
// The batch queue's state in this engine process and its durable copy. The
// object in memory is the truth while the engine runs; `render_jobs` (with
// its items) and `render_queue_settings` are written whole by save() and
// read back by load() at start-up. Every reader or writer of the object
// holds its mutex, so a check, a change and the save after it are one step.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

  // What start-up does before any request is served: load(), then no run,
  // no current entry, no stop request and no log lines.
  void startup();
};

// The one queue of this engine process.
QueueRuntime& runtime();

}  // namespace server::queue_runtime
