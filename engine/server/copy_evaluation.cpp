/*
 * Scores a rewritten text against its original and averages such scores over a batch.
 * evaluate_candidate() combines the validation, facts and style findings of copy_naturalization
 * into one JSON row; summarize_evaluations() reads three of that row's fields back by key, so a
 * key renamed in one must be renamed in the other.
 */
#include "server/copy_evaluation.h"

#include <algorithm>

#include "marketing/hyperframes/generate_context.h"
#include "server/copy_naturalization.h"

namespace server::copy_evaluation {

namespace {

using nlohmann::ordered_json;
namespace cn = copy_naturalization;

int64_t warnings_in(const std::vector<cn::Finding>& findings) {
  return std::count_if(findings.begin(), findings.end(), [](const cn::Finding& f) { return f["severity"] == "warn"; });
}

// A missing or non-numeric field counts as zero, so it lowers an average instead of stopping the
// summary.
double number_or_zero(const ordered_json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

ordered_json evaluate_candidate(const std::string& original, const std::string& candidate) {
  const cn::CandidateValidation validation = cn::validate_candidate(original, candidate);
  const std::vector<std::string> facts = cn::required_facts(original);
  std::vector<std::string> preserved;
  // The match is an exact substring search: a fact that is reworded or differs in case counts as
  // lost.
  for (const auto& fact : facts)
    if (candidate.find(fact) != std::string::npos) preserved.push_back(fact);
  const int64_t original_warnings = warnings_in(cn::style_findings(original));
  const int64_t candidate_warnings = warnings_in(validation.findings);
  const size_t original_length = marketing::hyperframes::code_point_length(original);
  ordered_json out;
  out["valid"] = validation.ok;
  out["changed"] = candidate != original;
  out["protected_facts"] = facts;
  out["preserved_facts"] = preserved;
  // An original without facts has nothing to lose and scores 1.0; with 3 of 4 facts kept the rate
  // is 0.75.
  out["fact_preservation_rate"] =
      facts.empty() ? 1.0 : static_cast<double>(preserved.size()) / static_cast<double>(facts.size());
  out["original_warning_count"] = original_warnings;
  out["candidate_warning_count"] = candidate_warnings;
  // Positive means improvement: 3 warnings before and 1 after give 2.
  out["style_warning_delta"] = original_warnings - candidate_warnings;
  // Measured in code points, so accented letters do not skew it. An empty original gives 0.0,
  // whatever the candidate's length, to avoid dividing by zero.
  out["length_ratio"] = original_length == 0 ? 0.0
                                             : static_cast<double>(marketing::hyperframes::code_point_length(candidate)) /
                                                   static_cast<double>(original_length);
  out["findings"] = validation.findings;
  return out;
}

ordered_json summarize_evaluations(const std::vector<ordered_json>& evaluations) {
  ordered_json out;
  out["count"] = evaluations.size();
  // An empty batch reports perfect rates and avoids 0/0; "count" tells it from a real perfect
  // score.
  if (evaluations.empty()) {
    out["valid_rate"] = 1.0;
    out["fact_preservation_rate"] = 1.0;
    out["average_style_warning_delta"] = 0.0;
    return out;
  }
  double valid = 0, rates = 0, deltas = 0;
  for (const auto& row : evaluations) {
    if (row.value("valid", false) == true) valid += 1;
    rates += number_or_zero(row, "fact_preservation_rate");
    deltas += number_or_zero(row, "style_warning_delta");
  }
  // Divides by all rows, incomplete ones too: rates of 1.0, 0.5 and one missing average 0.5.
  const double n = static_cast<double>(evaluations.size());
  out["valid_rate"] = valid / n;
  out["fact_preservation_rate"] = rates / n;
  out["average_style_warning_delta"] = deltas / n;
  return out;
}

}  // namespace server::copy_evaluation
