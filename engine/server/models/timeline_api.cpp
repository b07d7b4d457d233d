/*
 * Binds the members of the timeline request and answer records to their field tables, which also
 * mark the fields a body must carry.
 */
#include "server/models/timeline_api.h"

#include <nlohmann/json.hpp>

#include "base/record_fields.h"

namespace server::models {

Q_RECORD_TABLE(NarrationFitRequest) {
  Q_FIELD(change_ids);
  Q_FIELD(coverage_ids);
}

Q_RECORD_TABLE(TimelineBoundaryModel) {
  Q_FIELD(transition).required();
  Q_FIELD(duration).required();
}

Q_RECORD_TABLE(TimelineEffectModel) {
  Q_FIELD(id).required();
  Q_FIELD(start).required();
  Q_FIELD(duration).required();
  Q_FIELD(duration_source);
  Q_FIELD(anchor);
}

Q_RECORD_TABLE(SelectedAudioAlignmentRequest) { Q_FIELD(track_ids).required(); }

Q_RECORD_TABLE(TimelineRevisionRestoreRequest) { Q_FIELD(direction).required(); }

Q_RECORD_TABLE(TimelineGaps) {
  Q_FIELD(video);
  Q_FIELD(audio);
}

// Only the duration has to be present; a project without boundaries, effects or markers can leave
// those out, and they stay empty.
Q_RECORD_TABLE(TimelineResponse) {
  Q_FIELD(duration).required();
  Q_FIELD(scene_starts);
  Q_FIELD(boundaries);
  Q_FIELD(effects);
  Q_FIELD(markers);
  Q_FIELD(gaps);
}

}  // namespace server::models
