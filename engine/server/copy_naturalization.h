#pragma once
// Copy naturalisation: machine-written voice-over lines get three rewrites
// from the assistant engine; a hard gate drops every rewrite that loses a
// protected fact, is empty or grew too long, style findings rank the rest,
// and the best one replaces the line. Applied changes are stored as
// revisions a person reviews; their review state is the copy-review gate of
// final renders. Lengths count Unicode code points.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::copy_naturalization {

inline constexpr const char* TASK_CLASS = "copy_naturalization";
inline constexpr int CANDIDATE_COUNT = 3;
inline constexpr const char* DEFAULT_BRAND_VOICE = "direct, specific, conversational";
inline constexpr const char* REVIEW_STATUS_ERROR = "review_status must be accepted, rejected, or edited";

// {"code", "severity" ("warn" or "error"), "message"}.
using Finding = nlohmann::ordered_json;

struct CandidateValidation {
  bool ok = true;
  std::vector<Finding> findings;  // style findings first, then the errors
};

// The batch call: (brief, context, reasoning effort, count, task class) to
// the answer's candidate objects. Throws on any failure.
using BatchGenerate = std::function<nlohmann::json(const std::string& brief, const std::string& context,
                                                   const std::optional<std::string>& reasoning_effort, int count,
                                                   const std::string& task_class)>;

// The product names, then the numbers, then the URL-like tokens of `text`,
// each in text order, repeats removed: what a rewrite must keep verbatim.
std::vector<std::string> required_facts(const std::string& text);

// The style warnings of `text`: em_dash, ellipsis, generic_marketing_language,
// not_just_but and vague_product_language, each at most once, in that order.
std::vector<Finding> style_findings(const std::string& text);

// The candidate's style findings, then one protected_fact_changed per fact of
// the original it lacks, empty_candidate when blank and length_drift when
// longer than max(1.8 x, x + 160) for an original of x code points.
CandidateValidation validate_candidate(const std::string& original, const std::string& candidate);

// The instruction sent for one line; `brand_voice` blank or absent gives
// the default voice.
std::string naturalization_brief(const std::string& line, const std::optional<std::string>& brand_voice);

// One revision per line ({"id", "text", "source"} objects; anything else
// reads as an empty line), in order. Only "ai_generated", non-blank lines
// cost a batch call (`generate`, default the assistant engine); the others
// pass through unchanged. Catches nothing: a failing call ends the whole
// call with its error.
std::vector<nlohmann::ordered_json> naturalize_lines(const nlohmann::json& lines,
                                                     const std::optional<std::string>& brand_voice,
                                                     const std::optional<std::string>& reasoning_effort,
                                                     const BatchGenerate& generate = {});

// Stores the revisions in one transaction under one run id (a new one when
// absent) and one creation time; returns them with "revision_id", "line_id"
// and "run_id" added. Any failure stores nothing and passes on.
std::vector<nlohmann::ordered_json> persist_revisions(const std::string& project_id,
                                                      const std::vector<nlohmann::ordered_json>& revisions,
                                                      const std::optional<std::string>& run_id = std::nullopt);

// The project's stored revisions (of one line when `line_id` is non-empty),
// newest first, in their camelCase form.
std::vector<nlohmann::ordered_json> list_revisions(const std::string& project_id,
                                                   const std::optional<std::string>& line_id = std::nullopt);

// The project's revision with that id, or nullopt.
std::optional<nlohmann::ordered_json> get_revision(const std::string& project_id, const std::string& revision_id);

// Records a review ("accepted", "rejected" or "edited"; anything else throws
// std::invalid_argument with REVIEW_STATUS_ERROR before the database is
// touched). nullopt when the project has no revision with that id.
std::optional<nlohmann::ordered_json> review_revision(const std::string& project_id, const std::string& revision_id,
                                                      const std::string& review_status,
                                                      const std::optional<std::string>& review_note);

// {"total", "reviewed", "unreviewed", "accepted", "rejected", "edited",
// "acceptanceRate" (null when nothing is reviewed), "readyForRollout",
// "gateReason"} over the project's revisions, counted in one query.
nlohmann::ordered_json review_summary(const std::string& project_id);

}  // namespace server::copy_naturalization
