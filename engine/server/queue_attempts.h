#pragma once
// The durable record of each run of a batch-queue entry: the attempt with
// its job lease, its metrics row, its versioned events and the files it
// produced. The open attempts live in the queue runtime passed in; every
// call opens its own database connection.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/queue_runtime.h"

namespace server::queue_runtime {

inline constexpr int RENDER_EVENT_VERSION = 1;

// The version-1 queue event: "version", "render_id" (the entry id), "event",
// then each given field in this order: node_id, kind, profile, outcome,
// reason, resolution, elapsed_ms, bytes, message.
nlohmann::ordered_json _event_payload(const std::string& entry_id, const std::string& event,
                                      const std::optional<std::string>& node_id = std::nullopt,
                                      const std::optional<std::string>& kind = std::nullopt,
                                      const std::optional<std::string>& profile = std::nullopt,
                                      const std::optional<std::string>& outcome = std::nullopt,
                                      const std::optional<std::string>& reason = std::nullopt,
                                      const std::optional<std::string>& resolution = std::nullopt,
                                      const std::optional<int64_t>& elapsed_ms = std::nullopt,
                                      const std::optional<int64_t>& bytes = std::nullopt,
                                      const std::optional<std::string>& message = std::nullopt);

// {"by_kind": {...}, "by_reason": {...}} plus one count per node state;
// a missing state, kind or reason code counts as "unknown".
nlohmann::json cache_plan_state_counts(const nlohmann::json& nodes);

// Deletes every lease row of the project when no attempt of the project is
// open; the number of rows removed.
int _sweep_orphaned_node_leases(const std::string& project_id);

// `finished` minus `started` (ISO-8601 texts) in whole milliseconds, halves
// to even, never negative; 0 when either does not parse.
int64_t _elapsed_ms(const std::string& started, const std::string& finished);

// Opens an attempt of the queued entry: for an entry with a project, sweeps
// the project's orphaned node leases and takes the job lease (throws
// server::LeaseBusyError before writing anything); then the attempt row,
// its metrics row and the events "plan_created" and "node_started". Throws
// std::runtime_error when the entry is no longer queued.
bool start_attempt(QueueRuntime& queue, const std::string& entry_id);

// Closes the entry's open attempt (if any) with `status` and writes the
// closing pair of events; releases the job lease whatever happens. Rows of
// an entry removed meanwhile are not written.
void finish_attempt(QueueRuntime& queue, const std::string& entry_id, const std::string& status,
                    const std::optional<std::string>& message = std::nullopt);

// Extends the open attempt's job lease; false when it has none or lost it.
bool renew_attempt_lease(QueueRuntime& queue, const std::string& entry_id);

void record_planned_nodes(QueueRuntime& queue, const std::string& entry_id, const nlohmann::json& nodes);

// A "node_reused" event; a node the plan did not count as cached adds to the
// attempt's counts and byte figures.
void record_node_reused(QueueRuntime& queue, const std::string& entry_id, const std::string& node_id, const std::string& kind,
                        const std::optional<std::string>& profile = std::nullopt,
                        const std::optional<std::string>& reason = std::nullopt,
                        const std::optional<int64_t>& elapsed_ms = std::nullopt,
                        const std::optional<int64_t>& bytes = std::nullopt);

void record_shadow_disagreements(const std::string& entry_id, const nlohmann::json& disagreements,
                                 const std::optional<std::string>& profile = std::nullopt);

// What record_attempt_metrics merges into the open attempt's row.
struct AttemptMetrics {
  std::optional<int64_t> planning_ms;
  std::optional<nlohmann::json> stage_metrics;
  std::optional<nlohmann::json> state_counts;
  int64_t bytes_reused = 0, bytes_read = 0, bytes_written = 0;
  int64_t digest_ms = 0, validation_ms = 0, lease_wait_ms = 0;
  std::optional<nlohmann::json> planned_actual;
};

// Merges `metrics` into the open attempt's row: the first planning figure
// wins, stage times and counts add up, planned_actual is replaced. Throws
// base::ValueError "no active attempt for <entry id>".
void record_attempt_metrics(QueueRuntime& queue, const std::string& entry_id, const AttemptMetrics& metrics);

// A produced file of the entry; its size adds to the open attempt's
// bytes_written.
void record_artifact(QueueRuntime& queue, const std::string& entry_id, const std::string& path, const std::string& kind = "render");

// The entry's events, oldest first: {"id", "created_at", payload...}. Rows
// written before the versioned payload read as version 1 with their raw
// message.
std::vector<nlohmann::ordered_json> read_events(const std::string& entry_id);

// Times the stages of one attempt from its child's output lines.
class AttemptMetricsCollector {
 public:
  // Monotonic seconds; the steady clock by default.
  using Clock = std::function<double()>;
  explicit AttemptMetricsCollector(Clock clock = {});

  // The stage whose marker the lower-cased line holds first, or nullopt.
  static std::optional<std::string> stage_for_line(const std::string& line);
  // A line that names a new stage closes the running one and starts it.
  void observe_line(const std::string& line);
  // Closes the running stage; (planning ms, stage totals in ms).
  std::pair<int64_t, std::map<std::string, int64_t>> finish();

 private:
  void close_active(double now);
  Clock clock_;
  double started_at_;
  std::optional<int64_t> planning_ms_;
  std::map<std::string, int64_t> totals_;
  std::optional<std::string> active_;
  double active_start_ = 0;
};

}  // namespace server::queue_runtime
