/*
 * Nested value types that make up one plan: the response owns its nodes and, when present, the
 * metrics and the shadow report, which in turn own the validator timings and the disagreements.
 * Members are held by value, so an inner struct must be defined above the one that uses it.
 * Equality therefore compares the whole tree.
 */
#pragma once
// The answer of the read-only cache plan of a project.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace server::models {

using Table = base::record::RecordTable;

struct CachePlanNodeModel {
  std::string id;
  std::string kind;
  std::optional<std::string> family;
  std::string state;  // "cached", "stale", "missing", "invalid", "blocked", "unknown", "not_applicable"
  std::string reason_code;
  std::string reason;
  std::optional<std::string> dependency;
  std::string path;
  std::optional<std::string> external_path;
  // Null means no size is given, which differs from a size of 0 bytes.
  std::optional<int64_t> size_bytes;
  std::optional<double> age_seconds;
  int64_t reusable_bytes = 0;
  // Starts at 1, not 0, so a node whose builder leaves it alone still counts as work.
  int64_t expected_work = 1;
  static const Table& table();
  bool operator==(const CachePlanNodeModel&) const = default;
};

struct CachePlanValidatorTimingsModel {
  int64_t status_ms = 0;
  int64_t child_currency_ms = 0;
  int64_t aggregate_keys_ms = 0;
  int64_t finalization_ms = 0;
  static const Table& table();
  bool operator==(const CachePlanValidatorTimingsModel&) const = default;
};

struct CachePlanMetricsModel {
  int64_t planning_ms = 0;
  int64_t validation_ms = 0;
  int64_t bytes_digested = 0;
  int64_t bytes_reusable = 0;
  int64_t bytes_read_on_miss = 0;
  // Null says there are no timings; a present record of zeros says they were 0 ms.
  std::optional<CachePlanValidatorTimingsModel> validators;
  static const Table& table();
  bool operator==(const CachePlanMetricsModel&) const = default;
};

struct CacheShadowDisagreementModel {
  std::string id;
  std::string legacy_state;
  std::string v2_state;
  std::string v2_reason_code;
  std::string resolution;
  std::optional<std::string> family;
  std::string authority = "v2";
  bool safe_for_execution = false;
  static const Table& table();
  bool operator==(const CacheShadowDisagreementModel&) const = default;
};

struct CacheShadowReportModel {
  // The zeros here and in compared_nodes are only starting values, since the table requires both
  // fields.
  int legacy_version = 0;
  int64_t compared_nodes = 0;
  std::map<std::string, std::string> rollout;
  std::vector<CacheShadowDisagreementModel> disagreements;
  static const Table& table();
  bool operator==(const CacheShadowReportModel&) const = default;
};

struct CachePlanResponse {
  int version = 0;
  std::string project_id;
  std::optional<std::string> profile;
  std::string work_dir;
  std::optional<std::string> input_fingerprint;
  std::optional<CachePlanMetricsModel> metrics;
  // A null shadow means no report, while a report with an empty disagreements list means one
  // exists and lists no differences.
  std::optional<CacheShadowReportModel> shadow;
  std::vector<CachePlanNodeModel> nodes;
  static const Table& table();
  bool operator==(const CachePlanResponse&) const = default;
};

}  // namespace server::models
