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

}  // namespace server
