/*
 * Lists the JSON keys of the segment metadata and the audio-track change requests. Fields that
 * belong together, such as the two trims or the two fades, are both required, so a body cannot
 * change one and leave the other to a silent default of 0.
 */
#include "server/models/take_routes.h"

#include "base/record_fields.h"

namespace server::models {

Q_RECORD_TABLE(SceneSegmentMetadata) {
  Q_FIELD(scene_id).required();
  Q_FIELD(path).required();
  Q_FIELD(duration).required();
}

Q_RECORD_TABLE(EffectSegmentMetadata) {
  Q_FIELD(effect_id).required();
  Q_FIELD(path).required();
  Q_FIELD(duration).required();
  Q_FIELD(source_path).required();
  Q_FIELD(flattened_alpha).required();
  // May be left out, which reads as false.
  Q_FIELD(master_available);
}

Q_RECORD_TABLE(AudioTrackSegmentMetadata) {
  Q_FIELD(track_id).required();
  Q_FIELD(path).required();
}

Q_RECORD_TABLE(AudioTrackSourceRequest) { Q_FIELD(source); }

Q_RECORD_TABLE(AudioTrackTrimRequest) {
  Q_FIELD(trim_in).required();
  Q_FIELD(trim_out).required();
}

Q_RECORD_TABLE(AudioTrackVolumeRequest) { Q_FIELD(volume_db).required(); }

Q_RECORD_TABLE(AudioTrackFadeRequest) {
  Q_FIELD(fade_in).required();
  Q_FIELD(fade_out).required();
}

Q_RECORD_TABLE(AudioTrackTransitionRequest) {
  Q_FIELD(transition_in).required();
  Q_FIELD(transition_out).required();
}

Q_RECORD_TABLE(AudioTrackAnchorRequest) {
  // The only key an anchor change must have; this table does not check its value or which other
  // keys go with it.
  Q_FIELD(anchor_kind).required();
  Q_FIELD(anchor_id);
  Q_FIELD(anchor_marker);
  Q_FIELD(anchor_offset);
}

Q_RECORD_TABLE(AudioTrackDuckingRequest) {
  Q_FIELD(duck_under_voice).required();
  Q_FIELD(ducking).required();
}

}  // namespace server::models
