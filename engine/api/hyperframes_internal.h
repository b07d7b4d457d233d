#pragma once
// The parts of the HyperFrames router, each in its own source file, and what
// they share.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "jobs/hyperframes_status_registry.h"
#include "tessarine_shared/router.h"

namespace api::hyperframes_routes {

// Saved compositions, their usage and the talking-head clip.
void add_composition_routes(tessarine_shared::Router& router);
// The render stream, status, stop, history and media of a composition, on
// the renders of `registry`.
void add_render_routes(tessarine_shared::Router& router, jobs::hyperframes_status_registry::StatusRegistry& registry);

// Whether `value` is text with at least one non-blank character.
bool non_blank_text(const nlohmann::json& value);

// 404 "Composition '{comp_id}' not found" unless the composition is stored.
void require_composition(const std::string& comp_id);

}  // namespace api::hyperframes_routes
