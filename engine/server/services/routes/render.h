#pragma once
// Router of the API family: render streams, outputs and renders of a project.
#include <string>
#include <vector>

#include "tessarine_shared/router.h"

namespace server::routes {

// Makes the next render take the effect clip afresh: its scene cache keys,
// its recorded provenance, its "effect_<id>..." files, the effects composite
// and the final preview, and the keys and media of its PIP and voice-over
// folders in the project's shared work folder. Gives the paths deleted,
// after the scene ids whose keys went.
std::vector<std::string> _invalidate_effect_cache(const std::string& project_id, const std::string& effect_id);

// The router with its own prefix "/projects" and tag "render"; create_app mounts it.
tessarine_shared::Router render_router();

}  // namespace server::routes
