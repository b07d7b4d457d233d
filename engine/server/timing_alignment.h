#pragma once
// Explicit timing repairs of a stored project, run only when asked: chaining
// the narration clips end to end, closing the gaps of the base visual lane,
// and re-measuring every media card. Each works on copies of the loaded
// project and writes through update_project, so anchored items follow a moved
// item exactly as after a drag in the editor. Running one twice writes at most
// once.
#include <string>

#include "server/models/project.h"

namespace server::projects {

using models::ProjectData;

// Moves every speech clip ("talking_head_pip", "voiceover"), taken by start,
// to the end of the one before it, closing every gap and overlap; the first
// never moves, locked ones move too. Returns the saved project, or the loaded
// one when nothing moved (nothing written). Throws NotFoundError and the
// errors of the save.
ProjectData align_speech_end_to_end(const std::string& project_id);

// Closes the gaps between demo scenes and full-frame composition clips
// ("hyperframes", "composition"): a demo scene behind a gap loses its authored
// start, a clip snaps into the demo scene it starts in or to its nearer
// neighbour. Locked occupants stay but count as neighbours. Returns and throws
// like align_speech_end_to_end.
ProjectData align_visual_lane(const std::string& project_id);

// Measures the source of every media card again and stores the measurement
// (3 decimals, duration_source "actual") where it differs; trims and cards
// that cannot be measured stay. Returns and throws like
// align_speech_end_to_end.
ProjectData normalize_project_media_timing(const std::string& project_id);

}  // namespace server::projects
