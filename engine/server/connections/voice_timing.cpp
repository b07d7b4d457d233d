#include "server/connections/voice_timing.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/log.h"

namespace server::connections {
namespace pc = pellowin_client;

std::vector<models::CalibrationEntry> remote_calibration(const pc::Timeouts& limits) {
  try {
    return pc::get_calibration(limits, pc::InvalidEntries::skip);
  } catch (const std::exception& e) {
    base::log::get("server.routes.catalog")
        ->debug("no remote calibration: {}: {}", base::short_type_name(e), e.what());
    return {};
  }
}

timing::VoiceTiming calibrated_timing(const std::optional<std::string>& voice) {
  // The cancel profile's short limits: the fit asks once per voice clip, and
  // a hung avatar engine must fall back to the default within seconds.
  return timing::VoiceTiming::for_voice(voice, remote_calibration(pc::CANCEL_TIMEOUTS));
}

}  // namespace server::connections
