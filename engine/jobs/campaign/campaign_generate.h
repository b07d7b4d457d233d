#pragma once
// Campaign candidate generation: the headless worker that, after a campaign
// commit, asks the assistant engine for HyperFrames blocks for every panel
// that wants one, repairs and checks each candidate, regenerates failing
// ones while they strictly improve, stores every candidate as a draft of the
// panel's composition and stages one proposal per panel for the user to pick.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace jobs::campaign::campaign_generate {

// The first answer and at most three corrective regenerations per candidate.
inline constexpr int MAX_GENERATE_ATTEMPTS = 4;

// The problems of one block page; the full tier by default (a headless
// render and the check command per call).
using ProblemTier = std::function<std::vector<std::string>(std::string_view page)>;

struct BrandDirection {
  std::string design;
  std::string frame;
  nlohmann::json typography = nlohmann::json::object();   // title_font, display_font, body_font, mono_font
  nlohmann::json asset_rules = nlohmann::json::object();  // role -> asset id
};

struct CandidateResult {
  std::string html;
  std::vector<std::string> problems;
};

// Generates and stages for every request in order, best effort: a failing
// panel is recorded in the progress record's errors and the next one runs.
void run_campaign_generation(const std::string& project_id, const nlohmann::json& generation_requests,
                             const std::optional<std::string>& resolved_brand_id,
                             const std::optional<std::string>& project_name, const ProblemTier& problems = {});

// A copy of the project's progress record ({status, done, total[, errors]
// [, skipped]}), or nullopt.
std::optional<nlohmann::json> get_progress(const std::string& project_id);

// A new "fine-tune" draft of the same composition: the draft's html with each
// (old, new) patch applied in order, fully checked. Throws
// std::invalid_argument when the draft is missing or a patch text occurs
// zero or several times; nothing is written then.
nlohmann::ordered_json patch_and_restage_draft(const std::string& draft_id,
                                               const std::vector<std::pair<std::string, std::string>>& patches,
                                               const std::string& note = "", const ProblemTier& problems = {});

// The project's brand (then the root brand) resolved; empty when neither
// resolves.
BrandDirection _resolve_brand_direction(const std::optional<std::string>& resolved_brand_id);

// The catalogue's "title-card.html", else its first readable page by name,
// else "".
std::string _example_block();

// The request's brief with the canvas, the on-screen copy and the optional
// label words, each a paragraph when it has content.
std::string _fold_brief(const nlohmann::json& request);

// "category: problem" per problem, joined by "; ".
std::string _format_hyperframes_feedback(const std::vector<std::string>& problems);

// The repaired candidates of one panel with their best HTML and problems.
// Throws when the first call fails or no answer is usable.
std::vector<CandidateResult> _generate_candidates(const std::string& folded_brief, const std::string& context,
                                                  const std::optional<std::string>& reasoning_effort, int count,
                                                  const ProblemTier& problems);

}  // namespace jobs::campaign::campaign_generate
