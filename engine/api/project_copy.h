#pragma once
// The copy routes of the projects router: a project's machine-written lines
// naturalised and written into its speech items, the stored revisions listed,
// reviewed, undone and rerun, and the review summary and rollout gate.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/models/project.h"
#include "tessarine_shared/router.h"

namespace api {

// Adds the routes under "/{project_id}/copy/...".
void add_project_copy_routes(tessarine_shared::Router& router);

// Writes the applied text of every changed revision into the voice-over and
// presenter clips and talking-head scenes with its line id, through the
// project save (which applies the text policy again); other items are left
// alone. Returns the saved project. Throws NotFoundError.
server::models::ProjectData _apply_copy_text(const std::string& project_id,
                                             const std::vector<nlohmann::ordered_json>& revisions);

}  // namespace api
