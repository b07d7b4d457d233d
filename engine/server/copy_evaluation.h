#pragma once
// A repeatable baseline for copy rewrites: candidates measured against their
// source lines without a model and without storing anything, so runs of the
// naturalisation and human edits can be compared.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::copy_evaluation {

// {"valid", "changed", "protected_facts", "preserved_facts",
// "fact_preservation_rate" (1.0 without facts), "original_warning_count",
// "candidate_warning_count", "style_warning_delta", "length_ratio" (0.0 for
// an empty original), "findings"}; code-point lengths.
nlohmann::ordered_json evaluate_candidate(const std::string& original, const std::string& candidate);

// {"count", "valid_rate", "fact_preservation_rate",
// "average_style_warning_delta"}; a missing rate or delta counts 0.0, and no
// rows give 0, 1.0, 1.0, 0.0.
nlohmann::ordered_json summarize_evaluations(const std::vector<nlohmann::ordered_json>& evaluations);

}  // namespace server::copy_evaluation
