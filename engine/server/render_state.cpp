#include "server/render_state.h"

#include <exception>
#include <fstream>

#include "server/db.h"
#include "server/projects.h"

namespace server {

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
  std::vector<std::string> ids;
  for (const auto& row :
       db.query("SELECT project_id FROM render_state WHERE status = 'rendering' AND stage = ?", {stage}))
    if (auto id = row.text("project_id")) ids.push_back(*id);
  return ids;
}

std::optional<models::RenderStatus> load_state(const std::string& project_id, base::Connection* db) {
  try {
    std::optional<base::Connection> own;
    if (!db) {
      own.emplace(_get_conn());
      db = &*own;
    }
    auto row = db->query_one("SELECT * FROM render_state WHERE project_id = ?", {project_id});
    if (!row) return std::nullopt;
    models::RenderStatus state;
    state.project_id = project_id;
    state.status = row->text("status").value_or("idle");
    state.stage = row->text("stage");
    state.output_path = row->text("output_path");
    state.error = row->text("error");
    state.started_at = row->real("started_at");
    state.pid = row->integer("pid");
    state.scope_kind = row->text("scope_kind").value_or("project");
    state.scope_id = row->text("scope_id");
    state.scope_stages = row->text("scope_stages");
    state.profile = row->text("profile");
    state.input_fingerprint = row->text("input_fingerprint");
    // The console is not stored in the row: the drain's "render.log" is its
    // durable copy, so an engine that did not run the drain still shows it.
    const auto log = projects::_project_dir(project_id) / "render.log";
    if (std::ifstream in{log, std::ios::binary}) {
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        state.progress_lines.push_back(std::move(line));
      }
    }
    return state;
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable row says nothing about the render
  }
}

}  // namespace server
