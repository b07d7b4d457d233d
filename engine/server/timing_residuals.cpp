/*
 * Keeps one row per project, render and node that pairs an estimated duration with the measured
 * one, and condenses those rows into error figures per voice. record_residual writes a row,
 * list_residuals reads rows back through from_row, and summarize_residuals aggregates what
 * list_residuals returns. The error is derived on each read, so the insert has no column for it.
 */
#include "server/timing_residuals.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/record_fields.h"
#include "base/time_text.h"
#include "server/db.h"

namespace server {

Q_RECORD_TABLE(TimingResidual) {
  Q_FIELD(project_id);
  Q_FIELD(render_id);
  Q_FIELD(node_id);
  Q_FIELD(kind);
  Q_FIELD(voice_id);
  Q_FIELD(word_count);
  Q_FIELD(speed);
  Q_FIELD(estimated_seconds);
  Q_FIELD(measured_seconds);
  Q_FIELD(created_at);
  Q_FIELD(error_seconds);
}

Q_RECORD_TABLE(VoiceResidualSummary) {
  Q_FIELD(samples);
  Q_FIELD(mean_signed_error);
  Q_FIELD(mean_absolute_error);
  Q_FIELD(observed_words_per_second);
}

namespace {

// The summary looks at no more than the newest this many rows.
constexpr int64_t kSummaryRows = 100'000;

TimingResidual from_row(const base::Row& row) {
  TimingResidual r;
  r.project_id = row.text("project_id").value_or("");
  r.render_id = row.text("render_id").value_or("");
  r.node_id = row.text("node_id").value_or("");
  r.kind = row.text("kind").value_or("");
  // voice_id and speed stay optional, so an absent value remains distinct from an empty or zero
  // one.
  r.voice_id = row.text("voice_id");
  r.word_count = row.integer("word_count").value_or(0);
  r.speed = row.real("speed");
  r.estimated_seconds = row.real("estimated_seconds").value_or(0.0);
  r.measured_seconds = row.real("measured_seconds").value_or(0.0);
  r.created_at = row.text("created_at").value_or("");
  // Positive when the measured time ran longer: 5.5 s measured against 5.0 s estimated gives +0.5.
  r.error_seconds = r.measured_seconds - r.estimated_seconds;
  return r;
}

}  // namespace

void record_residual(const std::string& project_id, const std::string& render_id, const std::string& node_id,
                     const std::string& kind, const std::optional<std::string>& voice_id, int64_t word_count,
                     std::optional<double> speed, double estimated_seconds, double measured_seconds) {
  base::Connection db = get_db();
  // The conflict target needs a unique index over these three columns. Recording the same node of
  // a render again overwrites its measurements and renews created_at, so the row sorts as new.
  db.execute(
      "INSERT INTO timing_residuals (project_id, render_id, node_id, kind, voice_id, word_count, speed, "
      "estimated_seconds, measured_seconds, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(project_id, render_id, node_id) DO UPDATE SET kind = excluded.kind, "
      "voice_id = excluded.voice_id, word_count = excluded.word_count, speed = excluded.speed, "
      "estimated_seconds = excluded.estimated_seconds, measured_seconds = excluded.measured_seconds, "
      "created_at = excluded.created_at",
      {project_id, render_id, node_id, kind, voice_id, word_count, speed, estimated_seconds, measured_seconds,
       base::iso_utc()});
}

std::vector<TimingResidual> list_residuals(const ResidualQuery& query) {
  std::string sql = "SELECT * FROM timing_residuals";
  base::SqlParams params;
  std::string where;
  // The column name goes into the SQL as is, so pass literals only; the value is bound. Each call
  // adds one placeholder and one parameter together, which keeps their order equal.
  auto filter = [&](const char* column, const std::optional<std::string>& value) {
    if (!value) return;
    where += where.empty() ? " WHERE " : " AND ";
    where += std::string(column) + " = ?";
    params.emplace_back(*value);
  };
  filter("voice_id", query.voice_id);
  filter("project_id", query.project_id);
  // Rows recorded within one clock tick keep their insertion order, newest first.
  sql += where + " ORDER BY created_at DESC, rowid DESC LIMIT ?";
  // Bound last because its placeholder comes last; SQLite reads a negative limit as no limit.
  params.emplace_back(query.limit);
  base::Connection db = get_db();
  std::vector<TimingResidual> out;
  for (const auto& row : db.query(sql, params)) out.push_back(from_row(row));
  return out;
}

std::map<std::string, VoiceResidualSummary> summarize_residuals(const std::optional<std::string>& project_id) {
  struct Sums {
    int64_t samples = 0;
    double signed_sum = 0.0, absolute_sum = 0.0, words = 0.0, seconds = 0.0;
  };
  std::map<std::string, Sums> sums;
  for (const auto& r : list_residuals({std::nullopt, project_id, kSummaryRows})) {
    // Rows without a voice are dropped after the query, so they still use up part of the row
    // limit.
    if (!r.voice_id || r.voice_id->empty()) continue;
    Sums& s = sums[*r.voice_id];
    ++s.samples;
    s.signed_sum += r.error_seconds;
    s.absolute_sum += std::fabs(r.error_seconds);
    // A row with no measured time still counts towards the error means but not the speaking rate.
    if (r.measured_seconds > 0) {
      s.words += static_cast<double>(r.word_count);
      s.seconds += r.measured_seconds;
    }
  }
  std::map<std::string, VoiceResidualSummary> out;
  for (const auto& [voice, s] : sums) {
    VoiceResidualSummary v;
    v.samples = s.samples;
    // An entry in sums exists only once a row has been counted, so samples is at least 1 here.
    // Errors of +0.5 and -0.5 average to 0 signed but 0.5 absolute.
    v.mean_signed_error = s.signed_sum / static_cast<double>(s.samples);
    v.mean_absolute_error = s.absolute_sum / static_cast<double>(s.samples);
    // Total words over total time, so longer clips weigh more: 10 words in 4 s and 30 in 8 s give
    // 40 / 12, about 3.33.
    if (s.seconds > 0) v.observed_words_per_second = s.words / s.seconds;
    out[voice] = v;
  }
  return out;
}

}  // namespace server
