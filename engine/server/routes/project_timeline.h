#pragma once
// The timing, narration-fit and timeline routes of the projects router, and
// the one resolver from a voice name to its speech timing.
#include <optional>
#include <string>

#include "server/timing/speech_estimate.h"
#include "tessarine_shared/router.h"

namespace server::routes {

// Adds the routes under "/{project_id}/timing/narration-fit/...",
// "/{project_id}/timeline..." and "/{project_id}/timeline-prefs".
void add_project_timeline_routes(tessarine_shared::Router& router);

// The voice's timing from the avatar engine's calibration feed, asked afresh
// on every call (short limits, so a hung engine costs seconds); the default
// timing when the engine fails or lists nothing for the voice. Never throws.
timing::VoiceTiming calibrated_timing(const std::optional<std::string>& voice);

}  // namespace server::routes
