/*
 * Keeps render progress and the waiting list in two database tables, `render_state` and
 * `render_wait_queue`, and holds nothing in memory between calls. Full-row reads pass through
 * render_state_of, which turns columns into a RenderStatus. Writes and deletes each run through
 * projects::tx as one immediate transaction. Only load_state catches errors and adds log lines;
 * the other functions let a database error reach the caller.
 */
#include "server/render_state.h"

#include <exception>
#include <fstream>

#include "server/db.h"
#include "server/projects.h"

namespace server {

namespace {

// A `render_state` row as the status it records.
models::RenderStatus render_state_of(const base::Row& row) {
  // A NULL status reads as "idle" and a NULL scope_kind as "project"; the other nullable columns
  // stay unset. Progress lines are left empty here, since they have no column.
  models::RenderStatus state;
  state.project_id = row.text("project_id").value_or("");
  state.status = row.text("status").value_or("idle");
  state.stage = row.text("stage");
  state.output_path = row.text("output_path");
  state.error = row.text("error");
  state.started_at = row.real("started_at");
  state.pid = row.integer("pid");
  state.scope_kind = row.text("scope_kind").value_or("project");
  state.scope_id = row.text("scope_id");
  state.scope_stages = row.text("scope_stages");
  state.profile = row.text("profile");
  state.input_fingerprint = row.text("input_fingerprint");
  return state;
}

}  // namespace

std::vector<RenderingScope> rendering_scopes() {
  auto db = get_db();
  std::vector<RenderingScope> out;
  for (const auto& row :
       db.query("SELECT project_id, scope_kind, scope_id FROM render_state WHERE status = 'rendering'"))
    out.push_back({row.text("project_id").value_or(""), row.text("scope_kind").value_or("project"),
                   row.text("scope_id")});
  return out;
}

std::vector<std::string> projects_rendering_at_stage(const std::string& stage) {
  auto db = _get_conn();
  // A row without a project id is skipped here, whereas rendering_scopes keeps it with an empty
  // id.
  std::vector<std::string> ids;
  for (const auto& row :
       db.query("SELECT project_id FROM render_state WHERE status = 'rendering' AND stage = ?", {stage}))
    if (auto id = row.text("project_id")) ids.push_back(*id);
  return ids;
}

std::optional<models::RenderStatus> load_state(const std::string& project_id, base::Connection* db) {
  // The guard also covers opening the connection and reading the log, so a caller sees nullopt for
  // a failure just as for a project without a row.
  try {
    // Declared outside the branch because `db` may point into it; the connection has to live until
    // the query is done.
    std::optional<base::Connection> own;
    if (!db) {
      own.emplace(_get_conn());
      db = &*own;
    }
    auto row = db->query_one("SELECT * FROM render_state WHERE project_id = ?", {project_id});
    if (!row) return std::nullopt;
    models::RenderStatus state = render_state_of(*row);
    state.project_id = project_id;
    // The console is not stored in the row: the drain's "render.log" is its
    // durable copy, so an engine that did not run the drain still shows it.
    const auto log = projects::_project_dir(project_id) / "render.log";
    // A log that cannot be opened leaves the progress lines empty and the state is still returned.
    if (std::ifstream in{log, std::ios::binary}) {
      for (std::string line; std::getline(in, line);) {
        // Binary mode leaves CRLF endings in place, so the trailing CR is dropped here: "done\r\n"
        // gives "done", the same as "done\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        state.progress_lines.push_back(std::move(line));
      }
    }
    return state;
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable row says nothing about the render
  }
}

std::vector<std::string> rendering_project_ids() {
  auto db = projects::db_conn();
  std::vector<std::string> ids;
  for (const auto& row : db.query("SELECT project_id FROM render_state WHERE status = 'rendering'"))
    if (auto id = row.text("project_id")) ids.push_back(*id);
  return ids;
}

std::vector<models::RenderStatus> rendering_states() {
  auto db = projects::db_conn();
  std::vector<models::RenderStatus> out;
  for (const auto& row : db.query("SELECT * FROM render_state WHERE status = 'rendering'")) {
    out.push_back(render_state_of(row));
    out.back().status = "rendering";
  }
  return out;
}

// The whole row is replaced, so a caller must pass a complete status: a field left unset erases
// the value stored before. Progress lines are not written.
void save_render_state(const models::RenderStatus& s) {
  projects::tx(
      [&](base::Connection& db) {
        db.execute(
            "INSERT OR REPLACE INTO render_state (project_id, status, stage, output_path, error, started_at, pid, "
            "scope_kind, scope_id, scope_stages, profile, input_fingerprint) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {s.project_id, s.status, s.stage, s.output_path, s.error, s.started_at, s.pid, s.scope_kind, s.scope_id,
             s.scope_stages, s.profile, s.input_fingerprint});
        return 0;
      },
      base::TxMode::immediate);
}

void delete_render_state(const std::string& project_id) {
  projects::tx(
      [&](base::Connection& db) { return db.execute("DELETE FROM render_state WHERE project_id = ?", {project_id}); },
      base::TxMode::immediate);
}

// Sorting by position restores the order save_wait_queue was given, since a table has no order of
// its own.
std::vector<std::string> load_wait_queue() {
  auto db = projects::db_conn();
  std::vector<std::string> ids;
  for (const auto& row : db.query("SELECT project_id FROM render_wait_queue ORDER BY position"))
    if (auto id = row.text("project_id")) ids.push_back(*id);
  return ids;
}

// Positions come from the list index: {"b", "a"} is stored as b at 0 and a at 1. Clearing and
// refilling share one transaction, so a failure midway keeps the old list. An empty list just
// clears the table.
void save_wait_queue(const std::vector<std::string>& project_ids, const std::string& queued_at) {
  projects::tx(
      [&](base::Connection& db) {
        db.execute("DELETE FROM render_wait_queue");
        for (size_t i = 0; i < project_ids.size(); ++i)
          db.execute("INSERT INTO render_wait_queue (project_id, position, queued_at) VALUES (?, ?, ?)",
                     {project_ids[i], static_cast<int64_t>(i), queued_at});
        return 0;
      },
      base::TxMode::immediate);
}

}  // namespace server
