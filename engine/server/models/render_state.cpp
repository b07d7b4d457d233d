/*
 * Binds the render, queue and composition-render records to their JSON keys and to the checks a
 * body must pass. A nested record is checked by its own table, so an empty effect_ids inside an
 * AddToQueueRequest fails at pip_batches, 0, effect_ids. required() asks for the key even where
 * the struct has an initialiser; a key without it may be left out, and the member then keeps the
 * struct's default.
 */
#include "server/models/render_state.h"

#include "base/record_fields.h"

namespace server::models {

Q_RECORD_TABLE(RenderStatus) {
  Q_FIELD(project_id).required();
  Q_FIELD(status).required().one_of({"idle", "rendering", "done", "error", "superseded"});
  Q_FIELD(stage);
  Q_FIELD(progress_lines);
  Q_FIELD(structured_events);
  Q_FIELD(output_path);
  Q_FIELD(error);
  Q_FIELD(started_at);
  Q_FIELD(pid);
  Q_FIELD(scope_kind).one_of({"project", "scene", "effect", "audio", "prepare"});
  Q_FIELD(scope_id);
  Q_FIELD(scope_stages);
  Q_FIELD(profile);
  Q_FIELD(input_fingerprint);
}

Q_RECORD_TABLE(QueueItem) {
  Q_FIELD(id).required();
  Q_FIELD(job_type).one_of({"project", "music", "pip", "pip_batch"});
  Q_FIELD(label).required();
  Q_FIELD(project_id);
  Q_FIELD(track_id);
  Q_FIELD(effect_id);
  // Must be sent although the struct starts it at 0: a body with only id and label is refused as
  // missing position, while an explicit 0 is fine.
  Q_FIELD(position).required();
  Q_FIELD(status).one_of({"pending", "rendering", "done", "error"});
}

Q_RECORD_TABLE(QueueResponse) {
  Q_FIELD(items).required();
  Q_FIELD(scheduled_at);
  Q_FIELD(running);
  Q_FIELD(current_project_id);
}

Q_RECORD_TABLE(PipQueueRequest) {
  Q_FIELD(project_id).required();
  Q_FIELD(effect_id).required();
}

Q_RECORD_TABLE(PipBatchQueueRequest) {
  Q_FIELD(project_id).required();
  Q_FIELD(effect_ids).required().min_items(1);
}

Q_RECORD_TABLE(AddToQueueRequest) {
  Q_FIELD(project_ids);
  Q_FIELD(track_ids);
  Q_FIELD(pip_effects);
  Q_FIELD(pip_batches);
}

Q_RECORD_TABLE(ScheduleRequest) { Q_FIELD(at).required(); }

Q_RECORD_TABLE(HyperframesRenderStatus) {
  Q_FIELD(composition_id).required();
  Q_FIELD(status).required().one_of({"idle", "rendering", "done", "error"});
  Q_FIELD(progress_lines);
  Q_FIELD(output_path);
  Q_FIELD(error);
  Q_FIELD(started_at);
  Q_FIELD(pid);
  Q_FIELD(history_id);
}

Q_RECORD_TABLE(HyperframesRenderHistoryEntry) {
  Q_FIELD(id).required();
  Q_FIELD(composition_id).required();
  Q_FIELD(created_at).required();
  Q_FIELD(finished_at);
  // Unlike the live status above, a history entry can be "stopped" and cannot be "idle".
  Q_FIELD(status).required().one_of({"rendering", "done", "error", "stopped"});
  Q_FIELD(output_path);
  Q_FIELD(error);
  Q_FIELD(variables);
  Q_FIELD(brand_snapshot);
  Q_FIELD(block_name);
  Q_FIELD(input_digest);
  Q_FIELD(output_digest);
  Q_FIELD(size_bytes);
  Q_FIELD(duration_sec);
}

}  // namespace server::models
