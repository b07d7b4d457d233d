/*
 * Turns the render enumerations into their texts and JSON and back, decides the state of a cache
 * node, and checks the render records as they are built. Both directions of the text conversion
 * read one table per enumeration, indexed by the enumerator's value. The records nest: targets go
 * into a request, the request into a plan, and the plan with its outcomes into the result, so each
 * constructor relies on the checks of the records it receives. Constructors move their arguments
 * into members first and check the members afterwards.
 */
#include "domain/rendering/records.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/text.h"

namespace domain::rendering {
namespace {

// Texts in declaration order of each enumeration.
constexpr std::array<std::string_view, 2> kPassTexts{"prepare", "final"};
// These words are also the JSON form: after renaming one, from_json refuses data that holds the
// old word.
constexpr std::array<std::string_view, 5> kTargetKindTexts{
    "project", "pip", "avatar_voiceover", "generated_audio", "hyperframes"};
constexpr std::array<std::string_view, 5> kItemStateTexts{"succeeded", "reused", "failed",
                                                          "cancelled", "skipped"};
// CacheDecision::resolve compares its status with its own literals, not with this table, so a
// renamed state must be changed in both places.
constexpr std::array<std::string_view, 7> kDecisionTexts{
    "cached", "stale", "missing", "invalid", "blocked", "unknown", "not_applicable"};

// The index of the match is cast straight to the enumerator, which holds only while enumerators
// count up from 0 without gaps. "final" is found at index 1 of kPassTexts and becomes
// RenderPass::final.
template <class E, size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// `value` is assigned only after a match, so it keeps its old content when this throws. JSON that
// is not a string ends in the same error, shown as its dump: the number 3 gives "'3' is not a
// valid RenderPass".
template <class E>
void read_json(const nlohmann::json& j, E& value, const char* type_name) {
  std::optional<E> found;
  if (j.is_string()) found = from_text<E>(j.get_ref<const std::string&>());
  if (!found) throw base::ValueError("'" + (j.is_string() ? j.get<std::string>() : j.dump()) +
                                     "' is not a valid " + type_name);
  value = *found;
}

bool blank(const std::string& s) { return base::trim_view(s).empty(); }

}  // namespace

// The table lookup has no bounds check, so `value` must be a declared enumerator; the same holds
// for the other overloads.
std::string_view to_text(RenderPass value) { return kPassTexts[static_cast<size_t>(value)]; }
std::string_view to_text(RenderTargetKind value) {
  return kTargetKindTexts[static_cast<size_t>(value)];
}
std::string_view to_text(RenderItemState value) {
  return kItemStateTexts[static_cast<size_t>(value)];
}
std::string_view to_text(CacheDecisionState value) {
  return kDecisionTexts[static_cast<size_t>(value)];
}

// The header only declares the general template, so from_text links for just the enumerations
// specialised here.
template <> std::optional<RenderPass> from_text(std::string_view text) {
  return find_text<RenderPass>(kPassTexts, text);
}
template <> std::optional<RenderTargetKind> from_text(std::string_view text) {
  return find_text<RenderTargetKind>(kTargetKindTexts, text);
}
template <> std::optional<RenderItemState> from_text(std::string_view text) {
  return find_text<RenderItemState>(kItemStateTexts, text);
}
template <> std::optional<CacheDecisionState> from_text(std::string_view text) {
  return find_text<CacheDecisionState>(kDecisionTexts, text);
}

// nlohmann::json finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the enumerations.
void to_json(nlohmann::json& j, RenderPass value) { j = to_text(value); }
void to_json(nlohmann::json& j, RenderTargetKind value) { j = to_text(value); }
void to_json(nlohmann::json& j, RenderItemState value) { j = to_text(value); }
void to_json(nlohmann::json& j, CacheDecisionState value) { j = to_text(value); }
void from_json(const nlohmann::json& j, RenderPass& value) { read_json(j, value, "RenderPass"); }
void from_json(const nlohmann::json& j, RenderTargetKind& value) {
  read_json(j, value, "RenderTargetKind");
}
void from_json(const nlohmann::json& j, RenderItemState& value) {
  read_json(j, value, "RenderItemState");
}
void from_json(const nlohmann::json& j, CacheDecisionState& value) {
  read_json(j, value, "CacheDecisionState");
}

// ---- CacheDecision ----

CacheDecision::CacheDecision(CacheDecisionState state, std::string reason_code, std::string reason,
                             std::optional<int64_t> size_bytes, std::optional<double> age_seconds)
    : state_(state),
      reason_code_(std::move(reason_code)),
      reason_(std::move(reason)),
      size_bytes_(size_bytes),
      age_seconds_(age_seconds) {}

// A stale decision may still carry a size of 5000 bytes, yet it counts 0 here.
int64_t CacheDecision::reusable_bytes() const {
  return state_ == CacheDecisionState::cached ? size_bytes_.value_or(0) : 0;
}

// Blocked and unknown nodes count as 1, just like missing ones.
int CacheDecision::expected_work() const {
  return state_ == CacheDecisionState::cached || state_ == CacheDecisionState::not_applicable ? 0
                                                                                              : 1;
}

// The status word picks the branch, and the flags only refine it: `dependency_changed` matters for
// "stale" alone, `artifact_valid` for "cached" alone, and a refused claim for "cached" and
// "invalid".
CacheDecision CacheDecision::resolve(std::string_view status, bool artifact_valid,
                                     std::optional<bool> claim_valid,
                                     std::optional<int64_t> size_bytes,
                                     std::optional<double> age_seconds, bool dependency_changed) {
  using S = CacheDecisionState;
  // True only for a claim that was inspected and found false; an absent one must not be
  // dereferenced.
  const bool claim_refused = claim_valid.has_value() && !*claim_valid;
  auto make = [&](S state, const char* code, const char* reason) {
    return CacheDecision(state, code, reason, size_bytes, age_seconds);
  };
  auto claim_invalid = [&] {
    return make(S::invalid, "claim_invalid", "Cache claim is empty or invalid.");
  };
  auto artifact_invalid = [&] {
    return make(S::invalid, "artifact_invalid", "Artifact exists but is empty or incomplete.");
  };
  // The claim is tested before the artifact, so when both are bad the reason is claim_invalid.
  // With a valid artifact, no claim inspected and 5000 bytes, the result is exact_match with 5000
  // reusable bytes and 0 expected work.
  if (status == "cached") {
    if (claim_refused) return claim_invalid();
    if (!artifact_valid) return artifact_invalid();
    return make(S::cached, "exact_match", "Validated artifact matches current inputs.");
  }
  if (status == "stale") {
    if (dependency_changed) {
      return make(S::stale, "dependency_changed",
                  "Artifact exists but a dependency no longer matches.");
    }
    return make(S::stale, "input_changed", "Artifact exists but inputs no longer match.");
  }
  // The caller's word stands even when `artifact_valid` is true: without a refused claim the
  // reason is artifact_invalid.
  if (status == "invalid") return claim_refused ? claim_invalid() : artifact_invalid();
  if (status == "blocked") {
    return make(S::blocked, "dependency_blocked",
                "A required dependency prevents this node from running.");
  }
  if (status == "unknown") {
    return make(S::unknown, "legacy_unverified",
                "Cache ownership or freshness could not be verified.");
  }
  if (status == "not_applicable") {
    return make(S::not_applicable, "disabled", "This node is disabled for the current render.");
  }
  // An unrecognised word such as "Cached" or "" also ends here, so it leads to work and never to
  // reuse.
  return make(S::missing, "artifact_missing", "No reusable artifact was found.");
}

// ---- Render records ----

RenderTarget::RenderTarget(RenderTargetKind kind, std::string id) : kind_(kind), id_(std::move(id)) {
  // Tests the member because the parameter `id` has already been moved from.
  if (blank(id_)) throw base::ValueError("Render target id must not be empty");
}

RenderRequest::RenderRequest(std::string project_id, RenderPass render_pass,
                             std::vector<RenderTarget> targets, bool force,
                             std::optional<std::string> profile)
    : project_id_(std::move(project_id)),
      render_pass_(render_pass),
      targets_(std::move(targets)),
      force_(force),
      profile_(std::move(profile)) {
  if (blank(project_id_)) throw base::ValueError("Render requests require a SQL project id");
  const bool has_project_target =
      std::any_of(targets_.begin(), targets_.end(),
                  [](const RenderTarget& t) { return t.kind() == RenderTargetKind::project; });
  // Two project targets are refused as well, since the size is then 2. An empty target list
  // passes.
  if (has_project_target && targets_.size() != 1) {
    throw base::ValueError("A project target cannot be combined with item targets");
  }
}

// Keeps `targets` in the order given, apart from the request's own list; RenderExecutionResult
// later pairs outcomes with this order.
RenderPlan::RenderPlan(RenderRequest request, std::vector<RenderTarget> targets,
                       std::string input_fingerprint)
    : request_(std::move(request)),
      targets_(std::move(targets)),
      input_fingerprint_(std::move(input_fingerprint)) {}

RenderItemOutcome::RenderItemOutcome(RenderTarget target, RenderItemState state,
                                     std::vector<std::string> artifact_paths,
                                     std::optional<std::string> error)
    : target_(std::move(target)),
      state_(state),
      artifact_paths_(std::move(artifact_paths)),
      error_(std::move(error)) {
  // The test for an absent error comes first so that *error_ is read only when it exists. A failed
  // outcome with "" throws, and so does a succeeded one with "".
  if (state_ == RenderItemState::failed) {
    if (!error_ || blank(*error_)) {
      throw base::ValueError("Failed render outcomes require an error message");
    }
  } else if (error_) {
    throw base::ValueError("Only failed render outcomes may include an error message");
  }
}

RenderExecutionResult::RenderExecutionResult(RenderPlan plan, std::vector<RenderItemOutcome> outcomes)
    : plan_(std::move(plan)), outcomes_(std::move(outcomes)) {
  const auto& planned = plan_.targets();
  // Sizes are compared first because std::equal takes no end for the outcomes and would read past
  // a shorter list. For planned targets A, B the outcomes B, A are refused; an empty plan with no
  // outcomes passes.
  const bool covered =
      outcomes_.size() == planned.size() &&
      std::equal(planned.begin(), planned.end(), outcomes_.begin(),
                 [](const RenderTarget& t, const RenderItemOutcome& o) { return o.target() == t; });
  if (!covered) {
    throw base::ValueError(
        "Render outcomes must cover each planned target exactly once, in plan order");
  }
}

// Cancelled and skipped outcomes are not failures, and an empty result has none.
bool RenderExecutionResult::has_failures() const {
  return std::any_of(outcomes_.begin(), outcomes_.end(), [](const RenderItemOutcome& o) {
    return o.state() == RenderItemState::failed;
  });
}

// Independent of has_failures: one result can hold both a failed and a cancelled target.
bool RenderExecutionResult::is_cancelled() const {
  return std::any_of(outcomes_.begin(), outcomes_.end(), [](const RenderItemOutcome& o) {
    return o.state() == RenderItemState::cancelled;
  });
}

}  // namespace domain::rendering
