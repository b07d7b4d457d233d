/*
 * Maps the music track to its field names and limits the scope, type and status words. Only id is
 * required. Numbers such as bpm, duration and rating get no range here, and the loop bounds are
 * not compared with each other.
 */
#include "server/models/music_track.h"

#include "base/record_fields.h"

namespace server::models {

Q_RECORD_TABLE(MusicTrackModel) {
  Q_FIELD(id).required();
  Q_FIELD(name);
  Q_FIELD(prompt);
  Q_FIELD(avoid);
  Q_FIELD(scope).one_of({"library", "project"});
  Q_FIELD(asset_type).one_of({"track", "composition"});
  Q_FIELD(project_id);
  Q_FIELD(source_track_id);
  Q_FIELD(source_composition_id);
  Q_FIELD(source_version_id);
  Q_FIELD(genre);
  Q_FIELD(mood);
  Q_FIELD(bpm);
  Q_FIELD(duration);
  Q_FIELD(model);
  Q_FIELD(guidance_scale);
  // Overlaps with mastering_status, whose four words also appear here, but the table does not tie
  // the two fields together, so code that moves one must see to the other.
  Q_FIELD(status).one_of({"idle", "draft", "generating", "ready", "mastering", "mastered", "error"});
  Q_FIELD(mastering_status).one_of({"idle", "mastering", "mastered", "error"});
  Q_FIELD(file_path);
  Q_FIELD(draft_file_path);
  Q_FIELD(mastered_file_path);
  Q_FIELD(error);
  Q_FIELD(created_at);
  Q_FIELD(updated_at);
  Q_FIELD(versions);
  Q_FIELD(stems);
  Q_FIELD(instrument_tracks);
  Q_FIELD(warp_markers);
  Q_FIELD(loop_start);
  Q_FIELD(loop_end);
  Q_FIELD(preset_name);
  Q_FIELD(arrangement);
  Q_FIELD(mastering_settings);
  Q_FIELD(quality_report);
  Q_FIELD(reference_analysis);
  Q_FIELD(analysis_status).one_of({"idle", "analyzing", "ready", "error"});
  Q_FIELD(seed);
  Q_FIELD(lock_seed);
  Q_FIELD(key);
  Q_FIELD(key_mode);
  Q_FIELD(rating);
  Q_FIELD(linked_project_ids);
}

}  // namespace server::models
