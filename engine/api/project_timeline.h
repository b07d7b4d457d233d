#pragma once
// The timing, narration-fit and timeline routes of the projects router.
#include <optional>
#include <string>

#include "server/connections/voice_timing.h"
#include "tessarine_shared/router.h"

namespace api {

// Adds the routes under "/{project_id}/timing/narration-fit/...",
// "/{project_id}/timeline..." and "/{project_id}/timeline-prefs".
void add_project_timeline_routes(tessarine_shared::Router& router);

// The one resolver from a voice name to its speech timing.
using server::connections::calibrated_timing;

}  // namespace api
