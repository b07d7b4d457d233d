#pragma once
// Router of the API family: voices, faces, sources and avatar profiles of the
// catalogue, merged with what the avatar engine adds (its own voices and the
// per-voice speech-timing calibration).
#include <set>
#include <string>
#include <vector>

#include "server/connections/pellowin_client.h"
#include "server/connections/voice_timing.h"
#include "server/models/catalog.h"
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/catalog" and tag "catalog"; create_app mounts it.
tessarine_shared::Router catalog_router();

// The avatar engine's voices whose names are not in `local_names`, in its
// order, as remote-only entries. Empty when the call fails; an element
// without a usable name is left out with one warning. Never throws.
std::vector<server::models::VoiceEntry> _remote_voice_entries(
    const std::set<std::string>& local_names, const server::connections::pellowin_client::Timeouts& limits =
                                                  server::connections::pellowin_client::DEFAULT_TIMEOUTS);

// The avatar engine's calibration entries (the voice-timing module's own).
inline std::vector<server::models::CalibrationEntry> _remote_calibration(
    const server::connections::pellowin_client::Timeouts& limits =
        server::connections::pellowin_client::DEFAULT_TIMEOUTS) {
  return server::connections::remote_calibration(limits);
}

}  // namespace api
