/*
 * Describes the cache plan records field by field, from the single node up to the whole response
 * that nests them. Fields marked required are those a plan cannot be read without; the others are
 * optional in the struct or have an initial value there.
 */
#include "server/models/cache_plan.h"

#include "base/record_fields.h"

namespace server::models {

Q_RECORD_TABLE(CachePlanNodeModel) {
  Q_FIELD(id).required();
  Q_FIELD(kind).required();
  Q_FIELD(family);
  // The only field in these tables held to a fixed set of words. A new state has to be added here
  // as well as in the struct's note, or it is refused.
  Q_FIELD(state).required().one_of(
      {"cached", "stale", "missing", "invalid", "blocked", "unknown", "not_applicable"});
  Q_FIELD(reason_code).required();
  Q_FIELD(reason).required();
  Q_FIELD(dependency);
  Q_FIELD(path).required();
  Q_FIELD(external_path);
  Q_FIELD(size_bytes);
  Q_FIELD(age_seconds);
  Q_FIELD(reusable_bytes);
  Q_FIELD(expected_work);
}

Q_RECORD_TABLE(CachePlanValidatorTimingsModel) {
  Q_FIELD(status_ms);
  Q_FIELD(child_currency_ms);
  Q_FIELD(aggregate_keys_ms);
  Q_FIELD(finalization_ms);
}

Q_RECORD_TABLE(CachePlanMetricsModel) {
  Q_FIELD(planning_ms);
  Q_FIELD(validation_ms);
  Q_FIELD(bytes_digested);
  Q_FIELD(bytes_reusable);
  Q_FIELD(bytes_read_on_miss);
  Q_FIELD(validators);
}

Q_RECORD_TABLE(CacheShadowDisagreementModel) {
  Q_FIELD(id).required();
  Q_FIELD(legacy_state).required();
  Q_FIELD(v2_state).required();
  Q_FIELD(v2_reason_code).required();
  Q_FIELD(resolution).required();
  Q_FIELD(family);
  Q_FIELD(authority);
  // Required although the struct starts it at false, so the verdict must be stated rather than
  // assumed.
  Q_FIELD(safe_for_execution).required();
}

Q_RECORD_TABLE(CacheShadowReportModel) {
  Q_FIELD(legacy_version).required();
  Q_FIELD(compared_nodes).required();
  Q_FIELD(rollout);
  Q_FIELD(disagreements);
}

Q_RECORD_TABLE(CachePlanResponse) {
  Q_FIELD(version).required();
  Q_FIELD(project_id).required();
  Q_FIELD(profile);
  Q_FIELD(work_dir).required();
  Q_FIELD(input_fingerprint);
  Q_FIELD(metrics);
  Q_FIELD(shadow);
  Q_FIELD(nodes).required();
}

}  // namespace server::models
