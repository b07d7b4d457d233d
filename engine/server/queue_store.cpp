/*
 * Reads and rewrites the queue tables in SQLite, opening a connection through get_db() for each
 * call. load_queue returns the new rows, the settings and the legacy row side by side and leaves
 * the choice between them to the caller. save_queue takes the complete list, since a stored row
 * whose id is missing from it is deleted.
 */
#include "server/queue_store.h"

#include <set>

#include "base/hashing.h"
#include "base/sqlite.h"
#include "server/db.h"

namespace server::queue_store {

StoredQueue load_queue() {
  auto db = get_db();
  StoredQueue out;
  for (const auto& row : db.query("SELECT * FROM render_jobs ORDER BY position, id"))
    out.rows.push_back({row.text("id"), row.text("job_type"), row.text("project_id"),
                        row.text("track_id"), row.text("payload"), row.text("status")});
  if (const auto settings = db.query_one("SELECT scheduled_at FROM render_queue_settings WHERE id = 1")) {
    // Kept apart from the value, because a settings row with a NULL start time still shows that
    // the queue was saved in this form.
    out.has_settings = true;
    out.scheduled_at = settings->text("scheduled_at");
  }
  if (const auto legacy = db.query_one("SELECT queue_json, scheduled_at FROM queue_state WHERE id = 1"))
    out.legacy = LegacyQueue{legacy->text("queue_json"), legacy->text("scheduled_at")};
  return out;
}

void save_queue(const std::vector<StoredJob>& jobs, const std::optional<std::string>& scheduled_at,
                const std::string& now) {
  auto db = get_db();
  // It reads the rows before writing: another writer's commit in between (a
  // running batch's) would otherwise fail the write at once as busy.
  base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
    std::set<std::string> queued;
    for (const auto& job : jobs) queued.insert(job.id);
    for (const auto& row : c.query("SELECT id FROM render_jobs")) {
      const std::string id = *row.text("id");
      if (!queued.count(id)) c.execute("DELETE FROM render_jobs WHERE id = ?", {id});
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
      const StoredJob& job = jobs[i];
      // An upsert rather than a replace: SQLite's REPLACE would delete the old row and insert a
      // new one, losing created_at, which the update list leaves out on purpose.
      c.execute(
          "INSERT INTO render_jobs (id, job_type, project_id, track_id, payload, position, status, created_at, "
          "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
          "job_type = excluded.job_type, project_id = excluded.project_id, track_id = excluded.track_id, "
          "payload = excluded.payload, position = excluded.position, status = excluded.status, "
          "updated_at = excluded.updated_at",
          {job.id, job.job_type, job.project_id, job.track_id, job.payload, static_cast<int64_t>(i), job.status, now,
           now});
      // Items are rebuilt on each save with fresh ids, so an item id does not last. Targets "e1",
      // "e2" get positions 0 and 1 and share the entry's status.
      c.execute("DELETE FROM render_job_items WHERE job_id = ?", {job.id});
      for (size_t t = 0; t < job.targets.size(); ++t)
        c.execute(
            "INSERT INTO render_job_items (id, job_id, target_kind, target_id, position, status) "
            "VALUES (?, ?, 'pip', ?, ?, ?)",
            {base::uuid4_hex(), job.id, job.targets[t], static_cast<int64_t>(t), job.status});
    }
    // Written even without a start time; the row's presence tells the next load to ignore the
    // legacy form.
    c.execute("INSERT OR REPLACE INTO render_queue_settings (id, scheduled_at) VALUES (1, ?)", {scheduled_at});
    c.execute("DELETE FROM queue_state WHERE id = 1");
  });
}

bool job_exists(const std::string& id) {
  auto db = get_db();
  return db.query_one("SELECT 1 AS one FROM render_jobs WHERE id = ?", {id}).has_value();
}

}  // namespace server::queue_store
