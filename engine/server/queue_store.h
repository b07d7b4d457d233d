#pragma once
// The batch queue's tables as the queue runtime keeps them: `render_jobs`
// (one row per entry, in order), `render_job_items` (the targets of an
// entry), `render_queue_settings` (the daily start time) and the older
// single-row `queue_state` that a first load imports.
#include <optional>
#include <string>
#include <vector>

namespace server::queue_store {

// One entry as written: its fields besides the payload, the payload as JSON
// text, the status its row and its items carry, and its targets in order.
struct StoredJob {
  std::string id, job_type;
  std::optional<std::string> project_id, track_id;
  std::string payload, status;
  std::vector<std::string> targets;
};

// One `render_jobs` row as read.
struct JobRow {
  std::optional<std::string> id, job_type, project_id, track_id, payload, status;
};

// The older single-row form.
struct LegacyQueue {
  std::optional<std::string> queue_json, scheduled_at;
};

// Everything a load needs, read on one connection of the engine database.
struct StoredQueue {
  std::vector<JobRow> rows;  // by position, then id
  bool has_settings = false;
  std::optional<std::string> scheduled_at;  // the settings row's
  std::optional<LegacyQueue> legacy;
};

// Reads the queue. Throws base::SqliteError.
StoredQueue load_queue();

// Makes the tables hold exactly `jobs` in their order, stamped `now`
// (created_at only for a new row), with `scheduled_at`, and drops the older
// row, in one immediate transaction that reads the rows before writing.
// Throws base::SqliteError.
void save_queue(const std::vector<StoredJob>& jobs, const std::optional<std::string>& scheduled_at,
                const std::string& now);

// Whether `render_jobs` has a row `id`. Throws base::SqliteError.
bool job_exists(const std::string& id);

}  // namespace server::queue_store
