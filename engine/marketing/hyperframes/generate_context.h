#pragma once
// The text sent with every request for new block candidates: the fixed
// guidance, the resolved brand and the user's taste, under a character budget
// with a fixed order of what is dropped or cut first. Lengths count Unicode
// code points, not bytes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marketing::hyperframes {

inline constexpr size_t GENERATE_CONTEXT_BUDGET = 19900;

// The fixed guidance texts (compiled in from guidance/*.txt).
extern const char* const HYPERFRAMES_BLOCK_CONTRACT;
extern const char* const HYPERFRAMES_REFERENCE_CONTEXT;
extern const char* const HYPERFRAMES_TYPOGRAPHY_GUIDANCE;
extern const char* const HYPERFRAMES_NARRATION_GUIDANCE;

// The heading of the typography section; the typography guidance points
// back to it by this name.
inline constexpr const char* RESOLVED_BRAND_TYPOGRAPHY_HEADING = "Resolved brand typography";

// Role ("title_font", "display_font", "body_font", "mono_font") to family or
// none, in the order given.
using TypographyRoles = std::vector<std::pair<std::string, std::optional<std::string>>>;
// Role to approved brand asset id, in the order given.
using AssetRules = std::vector<std::pair<std::string, std::string>>;

// The context: contract, typography, assets, design, preferences, reference,
// typography and narration guidance, frame, example, each present under its
// condition. Over `budget` the example goes first, then both guidance texts,
// then the frame is cut, then the reference dropped, then the design cut;
// a cut ends with "..." (which may pass the budget by those 3 characters).
// The contract is never dropped. Never throws.
std::string build_generate_context(std::string_view design, std::string_view frame, std::string_view example,
                                   std::string_view reference = HYPERFRAMES_REFERENCE_CONTEXT,
                                   size_t budget = GENERATE_CONTEXT_BUDGET, std::string_view preferences = {},
                                   const std::optional<TypographyRoles>& typography = std::nullopt,
                                   const std::optional<AssetRules>& asset_rules = std::nullopt);

// One entry of the assistant's proposal feedback feed.
struct ProposalFeedbackEntry {
  std::string outcome;  // "accepted", "rejected" or another value
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> brief;
};

// "Accepted: ..." / "Rejected: ..." lines for the first `max_entries` entries
// with those outcomes (detail: the first non-empty of brief, summary and
// title, white space collapsed), joined by line breaks and cut to
// `max_chars` with "..."; "" when none counts.
std::string build_proposal_preference_context(const std::vector<ProposalFeedbackEntry>& entries,
                                              size_t max_entries = 6, size_t max_chars = 1200);

// Number of Unicode code points in `text` (a stray byte counts as one).
size_t code_point_length(std::string_view text);

}  // namespace marketing::hyperframes
