#pragma once
// The input fingerprint that fences a render against edits made while it
// runs: taken when the render starts, again after its measure stage, and
// compared at the end to mark the render superseded.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "domain/rendering/records.h"

namespace server::models {
struct ProjectData;
}

namespace domain::rendering {

// SHA-256 (64 hex) of the canonical JSON of {"project", "request"}: the
// stored project without null members and without the bookkeeping a render
// itself changes in "meta" ("updated_at", "last_render", "render_status",
// "thumbnail"), beside the request's project id, pass, profile, targets as
// [kind, id] pairs in order, and force flag.
std::string render_input_fingerprint(const server::models::ProjectData& project,
                                     const RenderRequest& request);

// The same for a project already in its JSON form (a plain mapping), used
// as it stands apart from the same "meta" members.
std::string render_input_fingerprint(const nlohmann::json& project, const RenderRequest& request);

}  // namespace domain::rendering
