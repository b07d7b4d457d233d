#pragma once
// A voice's speech timing as the avatar engine calibrates it. Stores, routes
// and the campaign compile time narration through this one resolver.
#include <optional>
#include <string>
#include <vector>

#include "server/connections/pellowin_client.h"
#include "server/models/catalog.h"
#include "server/timing/speech_estimate.h"

namespace server::connections {

// The avatar engine's calibration entries. Empty when the call fails; an
// element that is not a valid entry is left out with one warning. Never
// throws.
std::vector<models::CalibrationEntry> remote_calibration(
    const pellowin_client::Timeouts& limits = pellowin_client::DEFAULT_TIMEOUTS);

// The voice's timing from the avatar engine's calibration feed, asked afresh
// on every call (short limits, so a hung engine costs seconds); the default
// timing when the engine fails or lists nothing for the voice. Never throws.
timing::VoiceTiming calibrated_timing(const std::optional<std::string>& voice);

}  // namespace server::connections
