#pragma once
// The interactive render state of a project as the render runtime records it
// in `render_state`: the read side that the project store needs.
#include <optional>
#include <string>

#include "base/sqlite.h"
#include "server/models/render_state.h"

namespace server {

// The project's render state from its `render_state` row (status, stage,
// output path, error, start time, process id, scope, profile, input
// fingerprint) with the lines of the project's "render.log" as its progress
// lines, or nullopt when there is no row or it
// cannot be read. Reads on `db` when given, else on a connection of its own.
std::optional<models::RenderStatus> load_state(const std::string& project_id, base::Connection* db = nullptr);

}  // namespace server
