/*
 * Plain value structs that carry render progress, the job queue and the requests that fill it
 * between JSON and C++. A struct gives the member types and the defaults for omitted keys, while
 * its table() holds the rules on which keys must be present and which strings are allowed. Those
 * rules act when JSON is validated, so code that assigns a string member directly gets no check.
 * The defaulted operator== compares member by member, lists in order, which lets a record be
 * compared with its own dump read back.
 */
#pragma once
// Render, queue and composition-render state records, and the bodies of the
// batch-queue routes.
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace server::models {

using Table = base::record::RecordTable;

// The interactive render state of one project.
struct RenderStatus {
  std::string project_id;
  std::string status;  // "idle", "rendering", "done", "error", "superseded"
  std::optional<std::string> stage;
  std::vector<std::string> progress_lines;
  std::vector<base::JsonObject> structured_events;
  std::optional<std::string> output_path;
  std::optional<std::string> error;
  std::optional<double> started_at;  // epoch seconds
  // Takes whole numbers: a body with 12.5 is refused with int_from_float. Empty when no process id
  // was given.
  std::optional<int64_t> pid;
  // Stays "project" when the key is absent; a value outside the list, such as "track", is refused.
  std::string scope_kind = "project";  // "project", "scene", "effect", "audio", "prepare"
  std::optional<std::string> scope_id;
  std::optional<std::string> scope_stages;
  std::optional<std::string> profile;
  std::optional<std::string> input_fingerprint;
  static const Table& table();
  bool operator==(const RenderStatus&) const = default;
};

// The three target ids are optional whatever the job_type, so the table does not check that, say,
// a "music" item has a track_id. Test an id before reading it.
struct QueueItem {
  std::string id;
  std::string job_type = "project";  // "project", "music", "pip", "pip_batch"
  std::string label;
  std::optional<std::string> project_id;
  std::optional<std::string> track_id;
  std::optional<std::string> effect_id;
  int position = 0;
  std::string status = "pending";  // "pending", "rendering", "done", "error"
  static const Table& table();
  bool operator==(const QueueItem&) const = default;
};

struct QueueResponse {
  std::vector<QueueItem> items;
  std::optional<std::string> scheduled_at;
  bool running = false;
  std::optional<std::string> current_project_id;
  static const Table& table();
  bool operator==(const QueueResponse&) const = default;
};

struct PipQueueRequest {
  std::string project_id;
  std::string effect_id;
  static const Table& table();
  bool operator==(const PipQueueRequest&) const = default;
};

// One project's picture-in-picture clips rendered and measured together; at
// least one clip.
struct PipBatchQueueRequest {
  std::string project_id;
  std::vector<std::string> effect_ids;
  static const Table& table();
  bool operator==(const PipBatchQueueRequest&) const = default;
};

// None of the four lists is required: an empty object is valid and gives four empty lists. An
// entry that is present must still pass its own table.
struct AddToQueueRequest {
  std::vector<std::string> project_ids;
  std::vector<std::string> track_ids;
  std::vector<PipQueueRequest> pip_effects;
  std::vector<PipBatchQueueRequest> pip_batches;
  static const Table& table();
  bool operator==(const AddToQueueRequest&) const = default;
};

struct ScheduleRequest {
  std::string at;  // the daily start time
  static const Table& table();
  bool operator==(const ScheduleRequest&) const = default;
};

struct HyperframesRenderStatus {
  std::string composition_id;
  std::string status;  // "idle", "rendering", "done", "error"
  std::vector<std::string> progress_lines;
  std::optional<std::string> output_path;
  std::optional<std::string> error;
  std::optional<double> started_at;
  std::optional<int64_t> pid;
  std::optional<std::string> history_id;
  static const Table& table();
  bool operator==(const HyperframesRenderStatus&) const = default;
};

struct HyperframesRenderHistoryEntry {
  std::string id;
  std::string composition_id;
  std::string created_at;
  std::optional<std::string> finished_at;
  std::string status;  // "rendering", "done", "error", "stopped"
  std::optional<std::string> output_path;
  std::optional<std::string> error;
  // Must be a JSON object when given; a list such as [1, 2] is refused with dict_type.
  base::JsonObject variables;
  base::JsonObject brand_snapshot;
  std::string block_name;
  std::optional<std::string> input_digest;
  std::optional<std::string> output_digest;
  // 64 bits wide, so sizes above 2 GiB fit. Empty means no size was given, which is not the same
  // as 0.
  std::optional<int64_t> size_bytes;
  std::optional<double> duration_sec;
  static const Table& table();
  bool operator==(const HyperframesRenderHistoryEntry&) const = default;
};

}  // namespace server::models
