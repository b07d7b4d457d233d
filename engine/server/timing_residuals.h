#pragma once
// How far each narration estimate was off: per narrated clip and render, the
// estimated and the measured seconds (table timing_residuals). A measurement
// history, not a cache, so that whether calibration improves can be shown.
// Each call opens its own connection (get_db) and closes it when done; the
// schema is expected to exist.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace server {

// One row as listed: every column plus error_seconds, measured minus
// estimated, derived on read so it never disagrees with its inputs.
struct TimingResidual {
  std::string project_id;
  std::string render_id;
  std::string node_id;
  std::string kind;
  std::optional<std::string> voice_id;
  int64_t word_count = 0;
  std::optional<double> speed;
  double estimated_seconds = 0.0;
  double measured_seconds = 0.0;
  std::string created_at;
  double error_seconds = 0.0;
  static const base::record::RecordTable& table();
  bool operator==(const TimingResidual&) const = default;
};

// Per voice: positive mean_signed_error means takes ran longer than
// estimated; observed_words_per_second only from rows measured above 0.
struct VoiceResidualSummary {
  int64_t samples = 0;
  double mean_signed_error = 0.0;
  double mean_absolute_error = 0.0;
  std::optional<double> observed_words_per_second;
  static const base::record::RecordTable& table();
  bool operator==(const VoiceResidualSummary&) const = default;
};

// Records one sample (created_at now); the same project, render and clip
// again replaces the row, since a repeated measurement inside one render
// corrects the earlier one. Throws base::SqliteError (a project id without a
// project row among them).
void record_residual(const std::string& project_id, const std::string& render_id, const std::string& node_id,
                     const std::string& kind, const std::optional<std::string>& voice_id, int64_t word_count,
                     std::optional<double> speed, double estimated_seconds, double measured_seconds);

struct ResidualQuery {
  std::optional<std::string> voice_id;
  std::optional<std::string> project_id;
  int64_t limit = 500;
};

// Rows matching every filter given, newest first, at most `limit`. Throws
// base::SqliteError.
std::vector<TimingResidual> list_residuals(const ResidualQuery& query = {});

// Voice id to summary over the newest 100,000 rows of the project (or of all
// projects); rows without a voice are left out. Nothing is rounded. Throws
// base::SqliteError.
std::map<std::string, VoiceResidualSummary> summarize_residuals(const std::optional<std::string>& project_id = {});

}  // namespace server
