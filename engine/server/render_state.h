#pragma once
// The interactive render state of a project as the render runtime records it
// in `render_state`: the read side that the project store needs.
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "server/models/render_state.h"

namespace server {

// The project's render state from its `render_state` row (status, stage,
// output path, error, start time, process id, scope, profile, input
// fingerprint) with the lines of the project's "render.log" as its progress
// lines, or nullopt when there is no row or it
// cannot be read. Reads on `db` when given, else on a connection of its own.
std::optional<models::RenderStatus> load_state(const std::string& project_id, base::Connection* db = nullptr);

// A project whose row says "rendering", with the scope it renders.
struct RenderingScope {
  std::string project_id, scope_kind;
  std::optional<std::string> scope_id;
};

// Every row that says "rendering" (scope kind "project" when unset), read on
// the engine database (get_db). Throws base::SqliteError.
std::vector<RenderingScope> rendering_scopes();

// Ids of the projects whose row says "rendering" at `stage`, read on the
// project store's connection. Throws base::SqliteError.
std::vector<std::string> projects_rendering_at_stage(const std::string& stage);

// The project ids whose row says "rendering", read on the project store's
// connection. Throws base::SqliteError.
std::vector<std::string> rendering_project_ids();

// Every row that says "rendering", whole (no progress lines), read on the
// project store's connection. Throws base::SqliteError.
std::vector<models::RenderStatus> rendering_states();

// Writes the row of `state.project_id` (replacing any), in a transaction of
// its own. Throws base::SqliteError.
void save_render_state(const models::RenderStatus& state);

// Removes the project's row. Throws base::SqliteError.
void delete_render_state(const std::string& project_id);

// The one-render rule's waiting list as last written (`render_wait_queue`),
// first in line first. Throws base::SqliteError.
std::vector<std::string> load_wait_queue();

// Replaces the waiting list with `project_ids` in their order, each stamped
// `queued_at`, in one transaction. Throws base::SqliteError.
void save_wait_queue(const std::vector<std::string>& project_ids, const std::string& queued_at);

}  // namespace server
